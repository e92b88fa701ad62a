// A set of files in a folder (the five polyMesh files) replaced in one step.
//
// Whatever stops the writer, at any moment, the folder holds the previous
// whole set or the new whole set. The folder itself stays the folder: it is
// never replaced, so its inode, mode, owner, set-group-id bit, ACL and
// extended attributes, a process working inside it, mounts inside it and
// every entry but the files of the set (whatever other programs create,
// change or delete there meanwhile) are left as they are.
//
// The new files are written whole beside the old ones, as locked
// temporaries in the folder itself (mode 0600). At the commit each is first
// flushed to the disk; then, under the folder's lock and with every
// catchable stopping signal held back (common/held_signals.h), each new
// file gets what the file it replaces had (owner where it can be given,
// mode, ACL and extended attributes: common/file_attributes.h; a new name
// gets what open() would give it, the folder's default ACL included), each
// file that stands at its name gets a backup and a journal is written in
// the writer's private state folder (common/commit_journal.h); the new
// files are put in place one after another (exchanged with the file at the
// name, which then goes: its backup keeps the data; a plain rename where
// nothing stands there or the file system cannot exchange); the folder is
// synced, the journal says committed (the commit point), then the backups
// go. So a write that returned is on the disk. A file whose attributes
// cannot all be given to the new one (another user's file) is rewritten in
// place instead, which keeps its inode. A failure puts every file back.
// SIGKILL or a power loss in the middle leaves the journal and the
// backups: the writer's next write of the set rolls that commit back
// (under the lock, before it writes) and removes them; a file changed since
// by someone else is left as it is.
//
// Writers of one folder queue on an exclusive flock on the folder. A folder
// that cannot be opened for reading (so neither locked nor searched for the
// temporaries of a stopped writer) is refused.
//
// Refused before anything is made: a folder at one of the names
// (EISDIR), an existing entry at one of the names that the caller may not
// write, and a folder the caller may not read or write (EACCES/EROFS). A
// link at one of the names is replaced, never followed; a link given as the
// folder is followed and stays a link.
//
// The writer's own temporaries that a stopped write left in the folder are
// removed on the way (common/locked_temporary.h).
//
//   FileSet set(path, {"points", "faces", ...}, wait);
//   set.prepare();
//   for each k: write(set.create(k), ...);
//   set.commit();
//   ...on any error: set.discard() (the destructor does it too)
//
// Failures are thrown as FileSetError: the errno value and which entry
// failed, so that the caller can name the user's path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "commit_journal.h"
#include "locked_temporary.h"

namespace vx {

struct FileSetError : std::system_error {
  FileSetError(int err, std::string entry_name, const char* what, std::string text = {})
      : std::system_error(err, std::generic_category(), what), entry(std::move(entry_name)), message(std::move(text)) {}
  // The name of the entry of the folder that failed, or empty for the folder.
  std::string entry;
  // A text of its own where the errno's would not say what happened.
  std::string message;
};

class FileSet {
 public:
  // `folder`: the folder's path (bytes, relative to the working directory
  // or absolute); it exists. `names`: the files of the set, in order.
  FileSet(std::string folder, std::vector<std::string> names, LockWait& wait);
  ~FileSet();
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // Finds the folder, makes the refusals and, under the folder's lock,
  // rolls back a commit that a stopped writer left and removes abandoned
  // temporaries.
  void prepare();
  // A new, empty file for names[k], open for writing.
  int create(std::size_t k);
  // Puts the written files in place.
  void commit();
  // Removes everything made so far that is not in place. Never throws.
  void discard() noexcept;

 private:
  void resolve();
  void refuse() const;
  std::vector<Fd> lock_and_clean_up() const;

  std::string path_;
  std::vector<std::string> names_;
  LockWait& wait_;
  int parent_fd_ = -1;  // -1 for the root, or where the parent cannot be opened
  int folder_fd_ = -1;
  std::string absolute_;  // the folder's absolute path
  std::vector<LockedTemporary> files_;
};

// A failed write of one of the user's files: the errno value, the path
// that failed as the caller would name it (the file's path as given, its
// folder, or a hidden entry beside it), and which file of the write that is.
struct FileError : std::system_error {
  static constexpr std::size_t kNoFile = static_cast<std::size_t>(-1);
  FileError(int err, std::string failed, std::size_t which = kNoFile, std::string text = {})
      : std::system_error(err, std::generic_category(), "write"),
        path(std::move(failed)), file(which), message(std::move(text)) {}
  // The path as bytes: the caller's own path of file `file` where that is
  // what failed, else the folder or the entry beside it that did.
  std::string path;
  // The index of the file whose path as given `path` is, or kNoFile.
  std::size_t file = kNoFile;
  // A text of its own where the errno's would not say what happened.
  std::string message;
};

// `bytes` written whole to the file at `path` (bytes, links followed as
// open(path, "w") follows them), on the disk when it returns; what stands
// at the path decides how (a new file renamed into place keeping the
// owner, mode, ACL, extended attributes and hard links of the one it
// replaces; in place where a new file could not keep them; a device or
// FIFO written as it is). `wait` lets the host run while the writer waits
// and stop it between pieces (it throws to stop). The writers' lock of the
// folder is waited for without end where `wait_limit_seconds` < 0, else
// that long, then FileError EBUSY naming the folder. Throws FileError.
void write_whole_file(const std::string& path, std::string_view bytes, LockWait& wait, double wait_limit_seconds);

}  // namespace vx
