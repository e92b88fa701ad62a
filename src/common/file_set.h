// Output files written whole, one or several as one set (the five polyMesh
// files, a wingbox's pair): whatever stops the writer, the files hold the
// previous whole set or the new one, and a write that returned is on disk.
// Each new content goes to a locked temporary beside its file
// (common/locked_temporary.h), flushed, and gets the final owner, mode, ACL
// and extended attributes (common/file_attributes.h) just before it takes
// the name. What stands at the path decides how a file is written:
//   - nothing (the temporary gets what open(path, "w") would give a new file
//     there), or a regular file whose attributes a new file can carry: the
//     temporary renamed (exchanged) into place;
//   - a regular file with other hard links, attributes a new file cannot
//     carry, a mount point, a name its folder holds no more (/proc/self/fd)
//     or in a folder the caller may not write: written in place (padded,
//     flushed, cut: common/torn_write.h) with a backup copy beside it, or,
//     where there is no room for one, as open() would, with stops held;
//   - a device, a FIFO or a socket: written in place, nothing beside it;
//   - a folder: EISDIR; a file the caller may not write: EACCES, untouched.
// The commit runs under the writers' locks of the folders with every
// catchable stop held (common/held_signals.h). Each folder is settled
// (common/commit_journal.h) when a file is added and again at the commit,
// before anything of this write is made. A set, and any file written in
// place, keeps a journal; a failure puts every file back. A stop during a
// write in place undoes the commit; a handler that lets the process go on
// gets the commit again.
//
//   FileSet set(wait);
//   std::size_t k = set.add(path);     settles the folder, looks at the path
//   set.put(k, bytes);                 written to its temporary now
//   ...or write(set.create(k), ...);   the caller streams it
//   set.commit();                      every file in place, or none
//   (destroyed uncommitted, it removes its temporaries)
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commit_journal.h"

namespace vx {

// How a file's path is taken.
enum class Reach {
  follow,  // as open(path, "w") reaches it: links followed to the final file
  name,    // the entry at the last name is replaced, never followed (a link or
           // a device too); its folder must be readable and writable
};

class FileSet {
 public:
  // Waits for the writers' locks through `wait`: without end where
  // `wait_limit_seconds` < 0, else that long.
  explicit FileSet(LockWait& wait, double wait_limit_seconds = -1);
  ~FileSet();
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // The file at `path` (bytes) joins the set: its folder settled, what
  // stands at the path looked at. Returns its index.
  std::size_t add(const std::string& path, Reach reach = Reach::follow);
  // The content of file k, written now (to its temporary, or to a device).
  void put(std::size_t k, std::string_view bytes);
  // Or a new, empty temporary for file k, open for writing, that the caller
  // fills.
  int create(std::size_t k);
  // Puts every file in place, or none.
  void commit();
  // Removes what was made and is not in place. Never throws.
  void discard() noexcept;

 private:
  struct File;
  [[noreturn]] void fail(std::size_t k, int err) const;
  void examine(std::size_t k);
  std::vector<Fd> settle(const std::vector<File*>& files);
  bool attempt(const std::vector<File*>& files);

  LockWait& wait_;
  double limit_;
  std::vector<std::unique_ptr<File>> files_;
};

// `bytes` written whole to the file at `path` (bytes, links followed as
// open(path, "w") follows them), on the disk when it returns, as one
// FileSet writes it. The writers' lock of the folder is waited for without
// end where `wait_limit_seconds` < 0, else that long, then FileError EBUSY
// naming the folder. Throws FileError.
void write_whole_file(const std::string& path, std::string_view bytes, LockWait& wait, double wait_limit_seconds,
                      Reach reach = Reach::follow);

}  // namespace vx
