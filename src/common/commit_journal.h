// The journal of a commit that replaces or rewrites a set of files, so that
// whatever stops the writer (SIGKILL, a power loss) the writer's next write
// of any of those files puts the previous ones back, and so that a write
// that returned is on disk.
//
// Journals live in the writer's private state folder
// (common/state_folder.h: "$XDG_STATE_HOME/vorlix_mesh", else
// "~/.local/state/vorlix_mesh", mode 0700 and the writer's own, in folders
// no other user can write), never in an output folder: nothing that
// another user can write there is ever read as a journal, and a disk that
// shows one owner for every file works like any other. A journal's name
// carries two keys of each of its folders: one of what the folder is (its
// file handle, else its inode: the same whatever path, mount or name it is
// reached by, and after a reboot) and one of its absolute path and inode
// (as the journals of the earlier layout were named, which are still read).
// A writer reads only the journals named for its own folders, so those
// left for folders long gone cost it nothing.
//
// A journal's folder is the writer's folder when it is that folder: the
// same inode and handle on the same file system (its f_fsid, else its
// device number), whatever path reaches it now; or, as before, when the
// recorded path leads without a link to the folder of the recorded inode.
// The recovery acts on the folder as the writer reaches it now (its open
// descriptor, the path it gave); a recorded path only names it. A folder
// of the journal that is none of the writer's is looked for at its
// recorded path, then at the same place relative to a folder of the
// journal that was found (the case folder moved as a whole), and taken
// only where it is that folder. An entry of an
// output folder that looks like one of ours but that no journal of the
// writer's lists is a foreign entry: never followed, never removed, never a
// reason to stop.
//
// A commit of files f1..fn (in one folder or several), under the writers'
// locks on every folder it touches (lock_and_recover()):
//   1. every file that stands at its name and is rewritten in place gets a
//      whole copy, first under a locked temporary's name in the state
//      folder;
//   2. the journal "commit-<folder keys>-<id>.journal" is written whole,
//      synced (the state folder too) and kept locked (flock) until the
//      commit ends; it lists every file with what stands at its name, the
//      backup that it gets and a copy's digest;
//   3. every other file that stands at its name gets a hard link
//      ".<f>.vorlix-<id>.bak" beside it (where the file system refuses the
//      link, a copy, and the journal says so), and the copies take their
//      names "commit-<id>-<k>.bak";
//   4. the caller renames each new file (flushed before) over its name, or
//      rewrites the file in place (rewrite_with(), then rewritten());
//   5. finish(): the files' folders are synced, the journal is renamed
//      "....committed" and the state folder synced (the commit point), the
//      backups go and their folders are synced, then the journal goes.
//      A failure (roll_back()): each file is put back, then the backups and
//      the journal go.
//
// What a roll-back of a stopped commit puts back, file by file:
//   - renamed: only while the name holds exactly the new file the commit
//     put there (inode, size, modification time); the hard-link backup
//     counts only while it is the very file that stood at the name (its
//     inode, size and modification time), a copy only while its digest is
//     the recorded one;
//   - rewritten in place: decided by content. The file holds the previous
//     content: nothing to do. It holds the new content, or the commit had
//     not marked it whole: the backup goes back into it (a roll-back marks
//     it not whole first, so that a roll-back stopped halfway is done
//     again). It holds anything else after it was whole: the user's edit,
//     left as it is.
// A file the user changed or replaced since is left as it is, and so is
// an entry at a backup's name that is not the backup.
//
//   std::vector<CommitFolder> folders = {{dir_fd, "out/polyMesh", "/abs/out/polyMesh"}};
//   std::vector<CommitFile> files = {{0, "points", Change::renamed, tmp_fd}, ...};
//   CommitJournal journal = CommitJournal::begin(folders, files);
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

#include "content_digest.h"
#include "locked_temporary.h"
#include "state_folder.h"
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

// A folder of the files of a commit.
struct CommitFolder {
  int fd = -1;           // open for reading, or only as a path where it may not be read
  std::string path;      // how errors name it (joined with entry names)
  std::string absolute;  // its absolute path, no link in it (recorded in the journal)
};

// One file of a commit, as the caller gives it.
struct CommitFile {
  std::size_t folder = 0;  // index in the commit's folders
  std::string name;        // the file's name there
  Change change = Change::renamed;
  int new_fd = -1;         // renamed: the new file, flushed, with its final attributes
  std::string new_digest;  // rewritten: the digest of the new content (common/content_digest.h)
};

// The identity of a file at a name, as a journal records it (the device is
// not: its number may change across a reboot or a remount, and the file is
// looked for in its own folder anyway).
struct FileStamp {
  std::uint64_t ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
  std::uint32_t type = 0;  // the S_IFMT bits
};

// Where a record's backup is.
enum class Backup { none, link, copy };

// One record of a journal.
struct JournalRecord {
  std::size_t folder = 0;  // index in the journal's folders
  std::string name;
  Change change = Change::renamed;
  Backup backup = Backup::none;
  FileStamp previous;       // what stood at the name
  FileStamp next;           // renamed: the new file as the commit puts it there
  std::string old_digest;   // a copy: the digest of the backup's content
  std::string new_digest;   // rewritten: the digest of the new content
  bool whole = false;       // rewritten: written whole (the user's edits come after)
};

// A journal's whole content.
struct JournalText {
  // 5; 4 for a journal of the earlier layout (paths and inodes alone),
  // still read and settled where its folder is at its recorded path.
  int format = 5;
  std::string id;
  bool committed = false;  // past its commit point (told by the journal's name, not its text)
  std::vector<std::string> folders;       // absolute paths when the commit began (they only name the folders)
  std::vector<std::uint64_t> folder_ino;  // their inodes
  // Format 5: what the folders are (FolderId).
  std::vector<std::string> folder_handle;
  std::vector<std::uint64_t> folder_fsid, folder_dev;
  std::vector<JournalRecord> records;
};

// What tells a folder from every other however it is reached: its inode,
// its file handle (name_to_handle_at: the inode and its generation, the
// same through any path, bind mount or new name, and after a reboot; as
// hex, the handle's type first; empty where the file system gives none)
// and its file system: statfs's f_fsid (0 where it gives none) and the
// device number (which a reboot or a remount may change).
struct FolderId {
  std::uint64_t ino = 0, fsid = 0, dev = 0;
  std::string handle;
};
// The identity of the open folder `fd` (open for reading or as a path);
// false (errno set) when it cannot be had.
bool folder_id(int fd, FolderId& id);

class CommitJournal {
 public:
  CommitJournal() = default;
  // Starts the commit of `files`: steps 1 to 3 above. The folders stay
  // open while the journal lives. An entry at a file's name that is a
  // folder is refused (EISDIR); a rewritten file must be a regular file at
  // its name. On failure nothing made is left and CommitError is thrown.
  static CommitJournal begin(std::vector<CommitFolder> folders, const std::vector<CommitFile>& files);

  CommitJournal(CommitJournal&& other) noexcept;
  CommitJournal& operator=(CommitJournal&& other) noexcept;
  CommitJournal(const CommitJournal&) = delete;
  CommitJournal& operator=(const CommitJournal&) = delete;
  // A commit neither finished nor rolled back is rolled back (quietly).
  ~CommitJournal();

  bool active() const { return journal_.valid(); }
  const std::string& id() const { return text_.id; }
  // Whether file k had something at its name (and so a backup).
  bool replaces(std::size_t k) const { return text_.records[k].backup != Backup::none; }

  // File k, rewritten in place, is whole now: the journal says so, so that
  // a roll-back after a stop tells a later edit from a write cut short.
  // Throws CommitError.
  void rewritten(std::size_t k);
  // The commit point alone: the files' folders synced and the journal
  // renamed as committed (finish() begins with it). Throws CommitError.
  void commit_point();
  // The commit succeeded: step 5. A failure before the commit point rolls
  // the commit back and throws CommitError; one after it throws CommitError
  // with the new files in place.
  void finish();
  // The commit failed: every file is put back as it was, then the backups
  // and the journal go. When a file cannot be put back, the journal and the
  // backups stay for the next writer and CommitError names that file's
  // backup.
  void roll_back();

 private:
  void write_journal();
  void back_up(std::vector<LockedTemporary>& copies);
  LockedTemporary make_copy(std::size_t k);

  std::vector<CommitFolder> folders_;
  Fd state_;
  std::string state_path_;
  JournalText text_;
  LockedTemporary journal_;  // held (flock) until the commit ends
};

// fsync of a folder; one opened only as a path (it may not be read) is
// reopened, and one that cannot be is left as it is. Only an I/O error is
// reported (false, errno set).
bool sync_folder(int dir_fd);

// The whole content of `from_fd` (read from its start) written over the
// file `file_fd` from its start, the file cut to that length and fsync'd:
// a file rewritten in place keeps its inode. Throws std::system_error.
void rewrite_with(int file_fd, int from_fd);

// A file a writer is about to write: the folder it lies in, its name and
// the folder's absolute path now (as a commit of the file records it, and
// as errors name the folder).
struct FileAt {
  int dir_fd = -1;
  std::string name;
  std::string folder;
};

// The writers' exclusive flocks on the folders `folders` and on every
// folder of a stopped commit of this writer's that changed one of `files`,
// each folder opened again (so that the lock is this writer's own whatever
// else the process holds) and all taken in one order (by device and inode)
// so that writers of overlapping folders never wait for each other in a
// circle; under them, those stopped commits are rolled back (or, past
// their commit point, ended) in the folders as they are reached now,
// however the folders were named when they stopped. Held while the returned descriptors are
// open. A folder that cannot be opened for reading, or a file system
// without locks, goes without one; no `files`, the locks alone. Throws
// CommitError when a stopped commit cannot be put back (a backup that
// cannot be read, say).
std::vector<Fd> lock_and_recover(const std::vector<int>& folders, const std::vector<FileAt>& files, LockWait& wait);

// The journal text of `j` and its reading (exposed for checks):
// parse_journal() is false for anything but a whole, well-formed journal.
std::string journal_text(const JournalText& j);
bool parse_journal(std::string_view text, JournalText& j);

}  // namespace vx
