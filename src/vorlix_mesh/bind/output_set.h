// Output files written whole, with respect for what stands at their path.
//
// A file's new content goes to a locked temporary in the folder of the file
// (common/locked_temporary.h), made with mode 0600, flushed to the disk,
// and given the final owner, mode, ACL and extended attributes just before
// it is renamed over the file, so that a failure, a stop or a killed
// process leaves the previous file as it was, nothing is ever more readable
// than the result, and a write that returned is on the disk (the folder is
// synced after the rename). What stands at the path decides how it is
// written (a link at the path stays a link; its final target is what is
// written):
//   - nothing: the temporary, given what a file made by open(path, "w")
//     gets (the umask, the folder's default ACL), renamed into place; in a
//     folder the caller may not write, PermissionError;
//   - a regular file whose owner, group, mode bits, ACL and extended
//     attributes the new file can all carry: the temporary, given them,
//     renamed over it;
//   - a regular file with other hard links, whose attributes a new file
//     cannot carry, that is a mount point (a file bind-mounted over the
//     name: the rename is refused), that sits in a folder the caller may
//     not write, or reached through a link that names another file
//     (/proc/self/fd/N of a file renamed or removed since): rewritten in
//     place, after a whole backup copy listed in a commit journal
//     (common/commit_journal.h); journal and backup lie in the writer's
//     private state folder. A file the folder holds under no name keeps its
//     backup as a locked temporary there for this process only;
//   - a device, a FIFO or a socket: written in place, nothing beside it;
//   - a regular file the caller may not write: PermissionError, untouched;
//   - a folder: IsADirectoryError.
// Every error names the path the caller gave (or, for a stopped write's
// backup that cannot be put back, that backup). The content goes out
// in pieces of a few megabytes, the GIL released around each system call
// and a pending Ctrl-C raised between them (and while an open or a write
// waits, on a FIFO for example).
//
// The commit (of one file or of several as one set): the writers' locks on
// the folders are taken and every catchable stop signal
// (common/held_signals.h) is held from the first backup to the end. A
// rewrite in place checks between its pieces whether one arrived; then, as
// on any failure, everything is put back before the hold ends and the
// signal takes effect (a handler that lets the process go on: the commit
// runs again; one that ends it: the temporaries go first). In a set every
// file is recorded in one journal before anything is changed, and a rename
// that fails puts back the files already changed. A commit stopped by
// SIGKILL or a power loss is rolled back by the writer's next write of any
// of its files, before it writes (in examine()); its backups and journal go
// then. A successful commit leaves no temporary and no backup. A device in a set
// receives its bytes when it is prepared: they cannot be taken back.
//
//   write_whole_file(path, bytes);        one file; `bytes` is kept until done
//
//   OutputSet files;
//   OutputSet::settle(bdf_path);          (optional) what a stopped write left, settled
//   files.add(bdf_path, bdf_text);        written to its temporary now
//   files.add(dat_path, dat_text);
//   files.commit();                       both in place, or neither; then a
//                                         Ctrl-C that came meanwhile raises
//   (an OutputSet destroyed uncommitted removes its temporaries)
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/commit_journal.h"
#include "vorlix_mesh/function.h"

namespace vx::py {

// Waits for another writer's lock without the GIL; Ctrl-C ends the wait.
class HostLockWait final : public vx::LockWait {
 public:
  void begin() override;
  void end() override;
  void interrupted() override;

 private:
  PyThreadState* saved_ = nullptr;
};

class OutputFile;

class OutputSet {
 public:
  OutputSet();
  ~OutputSet();
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;

  // The file at the host path object `path` (it must offer the whole-file
  // write of a path object: plain text raises the host's AttributeError)
  // with the content `bytes`, written to its temporary now.
  void add(py::handle path, std::string_view bytes);
  // A stopped commit of the file at the host path object `path` settled
  // now, before any file of this set is written (so that a set whose first
  // file then fails to be written leaves nothing of that commit either).
  static void settle(py::handle path);
  // Puts every file in place, or none; raises a pending Ctrl-C afterwards.
  void commit();

 private:
  friend void write_whole_file(py::handle path, std::string_view bytes);
  void add(py::handle path, std::string_view bytes, bool bytes_stay);

  std::vector<std::unique_ptr<OutputFile>> files_;
};

// `data` written whole to the open file `fd` at offset `at` (at the file
// position when negative), a few megabytes at a time, the GIL released for
// each write and a pending Ctrl-C raised between pieces. Returns 0 or the
// errno of a failed write.
int write_interruptibly(int fd, std::string_view data, off_t at);

// The host's OSError of `err` (the subclass the errno picks) naming the
// host object `filename`, with `text` as its message, or the errno's own
// where `text` is empty.
[[noreturn]] void raise_os_error(int err, const std::string& text, py::handle filename);

// Where the user's private state folder (common/state_folder.h) cannot be
// had, raises the OSError that a write needing a journal would raise, which
// names every folder tried and why it was passed over: a command that ends
// in such a write calls it before its long work.
void require_state_folder();

// `bytes` written whole to the file at the host path object `path`.
void write_whole_file(py::handle path, std::string_view bytes);

// The bytes of the host str `text` as the host's open(path, "w") writes it:
// the locale's encoding (UTF-8 in UTF-8 mode), errors strict.
py::object default_text_bytes(py::handle text);

}  // namespace vx::py
