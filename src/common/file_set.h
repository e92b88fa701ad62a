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

#include <string>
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

}  // namespace vx
