// The journal of a commit that replaces or rewrites a set of files, so that
// whatever stops the writer (SIGKILL, a power loss) the next write of any
// of those folders puts the previous files back, or completes a commit that
// passed its point, before it writes anything of its own.
//
// Everything lies beside the files it protects, as hidden entries of their
// own folders, there only while a commit runs:
//   ".vorlix-<id>-<k>.journal"   the journal, k the index of the folder
//                                among the commit's folders: one inode
//                                hard-linked into every folder on one file
//                                system (a copy of its own in a folder where
//                                the link is refused)
//   ".<name>.vorlix-<id>.bak"    the backup of a file the commit changes: a
//                                hard link to the file renamed over, or a
//                                whole copy (mode 0600) of a file written in
//                                place or where hard links are refused
// A journal names only entries of its own folders, by plain names. It is
// trusted only where it is the writer's own (common/own_entry.h), a regular
// file, not a link, and parses whole; a backup only while it is exactly what
// the journal recorded (a link: inode, size, time, type; a copy: its
// content digest). Anything else under such names is a foreign entry: never
// read, followed, moved or removed, and never a reason to stop.
//
// A commit, under the writers' locks of its folders:
//   1. begin(): copies of the files written in place are made (as
//      temporaries), the journal is written whole and flushed with its
//      state byte "pending", linked into every folder, then the backups
//      get their names; the folders are flushed;
//   2. the caller puts the new files in place (renamed or exchanged over
//      their names) or writes them in place (write_in_place());
//   3. finish(): the folders flushed, the state byte flipped to
//      "committed" and flushed (the commit point: one inode, so one act for
//      every folder on its file system), then the backups and the journal's
//      links go. roll_back() puts everything back instead.
// Settling a stopped commit (settle_folder()), folder k alone, records of
// folder k only: pending, each file is put back where it holds what the
// commit itself left (put_back_renamed(), put_back_in_place()); anything
// else is a later save of the user's and is kept. Then its backups and its
// link go.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "unique_fd.h"

namespace vx {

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

// How a writer lets its host run while it waits or writes, and lets it stop.
class LockWait {
 public:
  virtual ~LockWait() = default;
  // Around a call that may block (a lock, a write, the open of a FIFO):
  // the host may let its other threads run until end().
  virtual void begin() {}
  virtual void end() {}
  // Between the pieces of a long write and after a wait a signal cut
  // short: throws to stop the write (Ctrl-C).
  virtual void interrupted() {}
};

enum class Change {
  renamed,    // a new file is renamed over the name
  rewritten,  // the file at the name is written in place (keeps its inode)
};
enum class Backup { none, link, copy };

// The identity of a file at a name as a journal records it.
struct FileStamp {
  std::uint64_t ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
  std::uint32_t type = 0;  // the S_IFMT bits
};
FileStamp stamp_of(const struct stat& st);
bool is_exactly(const struct stat& st, const FileStamp& f);

struct JournalRecord {
  std::size_t folder = 0;  // index among the commit's folders
  std::string name;
  Change change = Change::renamed;
  Backup backup = Backup::none;
  FileStamp previous;      // what stood at the name
  FileStamp next;          // renamed: the new file as the commit puts it there
  std::string old_digest;  // a copy: the digest of the backup's content
  std::string new_copy;    // rewritten: the temporary that holds the new content
  std::string new_digest;  // rewritten: its digest
};

struct JournalText {
  std::string id;
  bool committed = false;
  std::size_t folders = 1;
  std::vector<JournalRecord> records;
};
// The text of a journal, and its reading: false for anything but a whole,
// well-formed journal. The state byte lies at kStateOffset.
std::string journal_text(const JournalText& j);
bool parse_journal(std::string_view text, JournalText& j);
constexpr std::size_t kStateOffset = 24;
std::string journal_name(const std::string& id, std::size_t k);
std::string backup_name(const std::string& name, const std::string& id);

// A folder of a commit: open for reading, and how errors name it.
struct CommitFolder {
  int fd = -1;
  std::string path;
};

// One file of a commit, as the caller gives it.
struct CommitFile {
  std::size_t folder = 0;
  std::string name;
  Change change = Change::renamed;
  int new_fd = -1;       // renamed: the new file, flushed, with its final attributes
  std::string new_copy;  // rewritten: the temporary (in the same folder) holding the new content, flushed
};

class CommitJournal {
 public:
  CommitJournal() = default;
  // Step 1 for `files`. On failure nothing made is left and FileError is
  // thrown (its `file` the index of the file concerned, if any).
  static CommitJournal begin(std::vector<CommitFolder> folders, const std::vector<CommitFile>& files);
  CommitJournal(CommitJournal&& other) noexcept = default;
  CommitJournal& operator=(CommitJournal&& other) noexcept;
  CommitJournal(const CommitJournal&) = delete;
  CommitJournal& operator=(const CommitJournal&) = delete;
  // A commit neither finished nor rolled back is rolled back (quietly).
  ~CommitJournal();

  bool active() const { return !links_.empty(); }
  // Whether file k had something at its name (and so a backup).
  bool replaces(std::size_t k) const { return text_.records[k].backup != Backup::none; }
  // The commit point alone (finish() begins with it). Throws FileError.
  void commit_point();
  // Step 3. A failure before the commit point rolls back and throws.
  void finish();
  // Every file put back, then the backups and the journal go. A file that
  // cannot be put back keeps them for the next writer: FileError names its
  // backup.
  void roll_back();

 private:
  void make(const std::vector<CommitFile>& files, bool links);
  void end();
  std::vector<CommitFolder> folders_;
  JournalText text_;
  std::vector<Fd> links_;  // the journal in each folder (one inode where linked)
};

// Every trusted journal of the folder `dir_fd` (named `path` in errors)
// settled, the previous release's work for it too, then the writer's
// abandoned temporaries removed. A journal's live writer is waited for.
// Throws FileError where a stopped commit's file cannot be put back.
void settle_folder(int dir_fd, const std::string& path, LockWait& wait);

// The writers' exclusive flocks on the folders `fds` (named `paths`), each
// opened again and all taken in one order (device, then inode), so that
// writers of overlapping folders never wait for each other in a circle.
// Held while the result lives. A folder that cannot be read goes without.
// Waited for without end where `limit_seconds` < 0, else FileError EBUSY
// naming the folder.
std::vector<Fd> lock_folders(const std::vector<int>& fds, const std::vector<std::string>& paths, LockWait& wait,
                             double limit_seconds);

// ---- the put-back rules (shared with the previous release's reader) ----

// A renamed file put back: where `name` holds exactly `next`, the entry
// `backup` (exactly `previous`: a link backup) is renamed over it, or, with
// no backup (`backup` empty), the new file goes. Anything else at `name`
// is the user's. False (errno set) on a failure.
bool put_back_renamed(int dir_fd, const std::string& name, const FileStamp& next, const std::string& backup,
                      const FileStamp& previous);
// A file written in place, open as `file_fd`, put back to `old` where it
// holds what a stopped write of `next` over `old` can leave
// (common/torn_write.h) and is not `old`; anything else is a later save,
// kept. False (errno set) on a failure.
bool put_back_in_place(int file_fd, std::string_view old, std::string_view next);

// What a write in place takes: a view of the bytes, or (`fd` >= 0) the
// first `size` bytes of an open file.
struct Content {
  std::string_view bytes;
  int fd = -1;
  std::size_t size = 0;
  std::size_t length() const { return fd >= 0 ? size : bytes.size(); }
};
// `text` written over `fd` from its start, padded with newlines to
// `pad_to` bytes where it is shorter, flushed, cut to its length, flushed
// (common/torn_write.h); `between` runs between pieces and may throw.
// 0 or the errno of the failure.
int write_in_place(int fd, const Content& text, std::size_t pad_to, LockWait& wait,
                   const std::function<void()>& between);
// `data` written at `at` (the file position where negative), a few
// megabytes at a time, `between` run between pieces. 0 or errno.
int write_pieces(int fd, std::string_view data, off_t at, LockWait& wait, const std::function<void()>& between);

// The whole of `fd` (at most `limit` bytes); false (errno set) otherwise.
bool read_whole(int fd, std::string& out, std::size_t limit);
// fsync of a folder (one opened only as a path is reopened); false (errno
// set) only on an I/O error.
bool sync_folder(int dir_fd);

}  // namespace vx
