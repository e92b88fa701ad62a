// The journal of a commit that replaces or rewrites a set of files, so that
// whatever stops the writer (SIGKILL, a power loss) the next writer of those
// files puts the previous ones back, and so that a write that returned is
// on disk.
//
// A commit of files f1..fn (in one folder or several), under the writers'
// locks on every folder it touches (lock_folders()):
//   1. every file that stands at its name gets its backup
//      ".<f>.vorlix-<id>.bak" in the file's home: a hard link to it where
//      the file is renamed over and its home is its own folder, else a whole
//      copy (the writer's own, mode 0600, complete and synced before it
//      bears the name);
//   2. the journal, written whole and synced, is renamed to
//      ".<owner>.vorlix-<id>.journal" in each of its homes (one copy per
//      owner the caller names: "polyMesh" for the polyMesh set, each file's
//      own name for single files and the wingbox pair), then the homes are
//      synced. The writer keeps each copy's flock until the commit ends;
//   3. the caller renames each new file (flushed to the disk before) over
//      its name, or rewrites the file in place (rewrite_with());
//   4. finish(): the files' folders are synced, the first copy of the
//      journal is unlinked (the commit point), then the other copies, the
//      homes are synced, then the backups go. A failure (roll_back()): each
//      file is put back, then the copies (the first one last) and the
//      backups are unlinked.
// A file's home is its own folder, or, where the writer may not write or
// list that folder, the writer's private folder in the system's temporary
// folder ("$TMPDIR/vorlix-<uid>", else "/tmp/vorlix-<uid>", mode 0700).
//
// The journal records, for each file: its folder, name, how it is changed
// (renamed over, or rewritten in place), its backup and what stood at the
// name (inode, size, modification time), and for a renamed file the new
// file exactly as the commit puts it there (inode, size,
// modification time). Folders other than the copy's own home are recorded
// by absolute path and identity. Fields are NUL-terminated text, so any
// name (any byte but NUL and "/") is kept exactly.
//
// The next writer of any of those files, under its locks and before it
// writes, calls recover_abandoned() on each home its files can have: every
// journal copy named for one of its owners there is examined.
//   - Another user's journal, one that cannot be read or understood, or one
//     whose folders are gone: CommitError naming it, nothing changed (the
//     write stops: it never goes on with such a journal under its files).
//   - A journal whose flock is held: its writer is at work; it is waited for.
//   - An abandoned journal whose first copy is still there: rolled back,
//     record by record. A file is only put back while it is exactly what
//     the commit left there (renamed: the recorded new file, unchanged;
//     rewritten: the same file, as the first copy recorded it once whole,
//     or changed since the commit began where it was stopped halfway); a
//     file the user has changed or replaced since is left as it is, and its
//     backup goes with the others. A renamed file's hard-link backup is
//     renamed back over it; a copy is copied back into it (same inode).
//     A backup only counts when it is a regular file named for this commit
//     and is the recorded file (a link) or the journal owner's own (a copy).
//   - An abandoned journal whose first copy is gone: the commit had reached
//     its point; the rest of its copies and its backups go.
// Backups named for the writer's files whose commit has no journal in their
// home any more (a commit stopped before its journal was written, or after
// it was removed) are removed.
//
//   std::vector<CommitFolder> folders = {{dir_fd, "out/polyMesh", ""}};
//   std::vector<CommitFile> files = {{0, "points", Change::renamed, tmp_fd, 0}, ...};
//   CommitJournal journal = CommitJournal::begin(folders, files, {{0, "polyMesh"}});
//   for each k: renameat(dir_fd, tmp_name[k], dir_fd, files[k].name) ...
//   journal.finish();
//   ...or on failure: journal.roll_back();   (the destructor does it too)
//
// Failures are thrown as CommitError: the errno value and the path of the
// entry that failed (its folder's path joined with its name).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "locked_temporary.h"
#include "unique_fd.h"

namespace vx {

// How a file of a commit is changed.
enum class Change {
  renamed,    // a new file is renamed over the name
  rewritten,  // the file at the name is rewritten in place (keeps its inode)
};

struct CommitError : std::system_error {
  CommitError(int err, std::string entry_path, const char* what, std::string text = {})
      : std::system_error(err, std::generic_category(), what), path(std::move(entry_path)), message(std::move(text)) {}
  // The entry that failed: its folder's path (as the caller gave it) joined
  // with its name.
  std::string path;
  // A text of its own where the errno's would not say what happened; empty
  // otherwise.
  std::string message;
};

// How a writer waits for a lock that another writer holds.
class LockWait {
 public:
  virtual ~LockWait() = default;
  // Around the wait: the host may let its other threads run meanwhile.
  virtual void begin() {}
  virtual void end() {}
  // A signal arrived during the wait: throw to stop the write.
  virtual void interrupted() {}
};

// A folder a commit touches: a file's folder, or a home of journal copies
// and backups.
struct CommitFolder {
  int fd = -1;           // open for reading (flock, listing, *at calls)
  std::string path;      // how errors name it (joined with entry names)
  std::string absolute;  // its absolute path (recorded for the other homes' copies)
};

// One file of a commit, as the caller gives it.
struct CommitFile {
  std::size_t folder = 0;  // index in the commit's folders
  std::string name;        // the file's name there
  Change change = Change::renamed;
  int new_fd = -1;         // renamed: the new file, flushed, with its final attributes
  std::size_t home = 0;    // where its backup is kept (index in the folders)
};

// One copy of a commit's journal: ".<owner>.vorlix-<id>.journal" in a home.
struct JournalCopy {
  std::size_t home = 0;
  std::string owner;
};

// The identity of a file at a name, as a journal records it (the device
// is not: its number may change across a reboot, and the file is looked
// for in its own folder anyway).
struct FileStamp {
  std::uint64_t ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
};

// One record of a journal.
struct JournalRecord {
  std::size_t folder = 0;       // index in the journal's folders
  std::string name;
  Change change = Change::renamed;
  std::size_t backup_home = 0;  // index in the journal's folders
  std::string backup;           // empty when nothing stood at the name
  bool backup_linked = false;   // a hard link to the previous file, else a copy
  FileStamp previous;           // what stood at the name
  FileStamp next;               // renamed: the new file as the commit puts it there;
                                // rewritten: the file once whole (inode 0 until then)
};

// A journal's whole content.
struct JournalText {
  std::string id;
  std::vector<std::string> folders;                // absolute paths
  std::vector<std::uint64_t> folder_ino;           // their inodes (device numbers may change across a reboot)
  std::vector<JournalCopy> copies;                 // the first is the commit point's
  std::vector<JournalRecord> records;
};

class CommitJournal {
 public:
  CommitJournal() = default;
  // Starts the commit of `files`: steps 1 and 2 above. The folders stay
  // open while the journal lives. An entry at a file's name that is a
  // folder is refused (EISDIR); a rewritten file must be a regular file at
  // its name. On failure nothing made is left and CommitError is thrown.
  static CommitJournal begin(std::vector<CommitFolder> folders, const std::vector<CommitFile>& files,
                             std::vector<JournalCopy> copies);

  CommitJournal(CommitJournal&& other) noexcept;
  CommitJournal& operator=(CommitJournal&& other) noexcept;
  CommitJournal(const CommitJournal&) = delete;
  CommitJournal& operator=(const CommitJournal&) = delete;
  // A commit neither finished nor rolled back is rolled back (quietly).
  ~CommitJournal();

  bool active() const { return !copies_.empty(); }
  const std::string& id() const { return text_.id; }
  // The name of the journal's first copy.
  std::string journal_name() const;
  // The backup of file k; empty when nothing stood at its name.
  const std::string& backup(std::size_t k) const { return text_.records[k].backup; }

  // File k, rewritten in place, is whole now (`file_fd` open on it): the
  // journal records it as it is, so that a roll-back after a stop puts it
  // back only while it is still exactly that. Throws CommitError.
  void rewritten(std::size_t k, int file_fd);
  // The commit succeeded: step 4. A failure before the commit point rolls
  // the commit back and throws CommitError; one after it (the homes cannot
  // be synced) throws CommitError with the new files in place.
  void finish();
  // The commit failed: every file is put back as it was, then the journal
  // copies and the backups are unlinked. When a file cannot be put back,
  // the journal and the backups stay for the next writer and CommitError
  // names that file's backup.
  void roll_back();

 private:
  std::vector<CommitFolder> folders_;
  JournalText text_;
  std::vector<LockedTemporary> copies_;  // held (flock) until the commit ends
};

// fsync of a folder; one opened only as a path (it may not be read) is
// reopened, and one that cannot be is left as it is. Only an I/O error is
// reported (false, errno set).
bool sync_folder(int dir_fd);

// The journal's name for `owner` and the 12 hex digits `id`.
std::string journal_name(std::string_view owner, std::string_view id);

// The whole content of `from_fd` (read from its start) written over the
// file `file_fd` from its start, the file cut to that length and fsync'd:
// a file rewritten in place keeps its inode. Throws std::system_error.
void rewrite_with(int file_fd, int from_fd);

// The writers' exclusive flocks on `folders` (each opened again, so that
// the lock is this writer's own whatever else the process holds), taken in
// one order (by device and inode) so that writers of overlapping folders
// never wait for each other in a circle. Held while the returned
// descriptors are open. A folder that cannot be opened for reading, or a
// file system without locks, goes without one.
std::vector<Fd> lock_folders(const std::vector<int>& folders, LockWait& wait);

// Examines the journal copies named for one of `owners` in the home
// `home`, and the backups named for one of `names` there (see above).
// `files_folder`: for a home that is not the files' own folder (the
// private home), the identity of that folder: only journals with a record
// of one of `names` in it concern this writer. Throws CommitError for a
// journal it may not or cannot roll back.
void recover_abandoned(const CommitFolder& home, const std::vector<std::string>& owners,
                       const std::vector<std::string>& names, const struct stat* files_folder, LockWait& wait);

// The writer's private home: "$TMPDIR/vorlix-<euid>" (else "/tmp/..."),
// made with mode 0700 when `make` and missing, open for reading (the caller
// closes it); fd -1 when it is missing, cannot be made, or is not this
// user's own private folder (owner, mode, a link).
CommitFolder private_home(bool make);

// The journal text of `j` and its reading (exposed for checks):
// parse_journal() is false for anything but a whole, well-formed journal.
std::string journal_text(const JournalText& j);
bool parse_journal(std::string_view text, JournalText& j);

}  // namespace vx
