// The journal of a commit that replaces or rewrites a set of files, so that
// whatever stops the writer (SIGKILL, a power loss) the next write of any of
// those folders puts the previous files back, or completes a commit that
// passed its point, before it writes anything of its own.
//
// The journal, its commit point and the backups beside the files, and when
// each is trusted, are "journal", "backup" and "writer's own" in
// docs/glossary.md; a journal is trusted only where it is also regular, not
// a link, and parses whole.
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

// A failed write of one of the user's files: the errno value, the path that
// failed (bytes: the caller's path of file `file`, else the folder or the
// hidden entry beside it), and a text of its own where the errno's would not
// say what happened.
struct FileError : std::system_error {
  static constexpr std::size_t kNoFile = static_cast<std::size_t>(-1);
  FileError(int err, std::string failed, std::size_t which = kNoFile, std::string text = {})
      : std::system_error(err, std::generic_category(), "write"),
        path(std::move(failed)), file(which), message(std::move(text)) {}
  std::string path;
  std::size_t file = kNoFile;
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
  // The journal and backups for `files`. On failure nothing made is left
  // and FileError is thrown (its `file` the index of the file concerned).
  static CommitJournal begin(std::vector<CommitFolder> folders, const std::vector<CommitFile>& files);
  CommitJournal(CommitJournal&& other) noexcept = default;
  // Only ever assigned over an inactive one.
  CommitJournal& operator=(CommitJournal&& other) noexcept = default;
  CommitJournal(const CommitJournal&) = delete;
  CommitJournal& operator=(const CommitJournal&) = delete;
  // A commit neither finished nor rolled back is rolled back (quietly).
  ~CommitJournal();

  bool active() const { return !links_.empty(); }
  // The commit point alone (finish() begins with it). Throws FileError.
  void commit_point();
  // The commit point, then the backups and journal go. A failure before the
  // commit point rolls back and throws.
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
// settled, then the writer's abandoned temporaries removed. A journal's live writer is waited for.
// Throws FileError where a stopped commit's file cannot be put back.
void settle_folder(int dir_fd, const std::string& path, LockWait& wait);

// The writers' exclusive flocks on the folders `fds` (named `paths`), each
// opened again and all taken in one order (device, then inode), so that
// writers of overlapping folders never wait for each other in a circle.
// Held while the result lives. A folder that cannot be read goes without.
// Waited for without end where `limit_seconds` < 0, else FileError EBUSY
// naming the folder. With `settle`, each folder is then settled
// (settle_folder()), once however often it is named.
std::vector<Fd> lock_folders(const std::vector<int>& fds, const std::vector<std::string>& paths, LockWait& wait,
                             double limit_seconds, bool settle = false);

// A renamed file put back: where `name` holds exactly `next`, the entry
// `backup` (exactly `previous`: a link backup) is renamed over it, or, with
// no backup (`backup` empty), the new file goes. Anything else at `name`
// is the user's. False (errno set) on a failure.
bool put_back_renamed(int dir_fd, const std::string& name, const FileStamp& next, const std::string& backup,
                      const FileStamp& previous);
// A renamed file put back from a copy (hard links refused): a new file
// holding `old`, with the attributes of the file at `name`, renamed over it.
// False (errno set) on a failure.
bool put_back_copy(int dir_fd, const std::string& name, std::string_view old);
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
};
// `text` written over `fd` from its start, padded with newlines to
// `pad_to` bytes where it is shorter, flushed, cut to its length, flushed
// (common/torn_write.h); `between` runs between pieces and may throw.
// 0 or the errno of the failure.
int write_in_place(int fd, const Content& text, std::size_t pad_to, LockWait& wait,
                   const std::function<void()>& between);
// `data` written at `at` (the file position where negative) in pieces,
// `between` run between them. 0 or errno.
int write_pieces(int fd, std::string_view data, off_t at, LockWait& wait, const std::function<void()>& between);

// The whole of `fd` (at most `limit` bytes); false (errno set) otherwise.
bool read_whole(int fd, std::string& out, std::size_t limit);
// fsync of a folder (one opened only as a path is reopened); false (errno
// set) only on an I/O error.
bool sync_folder(int dir_fd);

}  // namespace vx
