// The journal of a commit that replaces or rewrites files in one folder, so
// that whatever stops the writer (SIGKILL, a power loss) the next writer of
// the folder can put the previous files back.
//
// A commit of files f1..fn in a folder:
//   1. the journal is written whole as a locked temporary, fsync'd and
//      renamed to ".<owner>.vorlix-<id>.journal" (owner: the output file's
//      name, or "polyMesh" for the polyMesh folder; id: 12 hex digits), then
//      the folder is fsync'd. The writer keeps the journal's flock until the
//      commit ends: a journal whose flock can be taken at once is abandoned.
//   2. every file that stands at its name gets its backup
//      ".<f>.vorlix-<id>.bak": a hard link, or a whole copy (made as a
//      locked ".tmp" and renamed to the backup name once complete) for a file
//      that is rewritten in place or where links are refused;
//   3. the caller renames each new file over its name, or rewrites the file
//      in place (rewrite_with());
//   4. success (finish()): the journal is unlinked (the commit point), then
//      the backups. A failure (roll_back()): each file is put back, then the
//      journal and the backups are unlinked.
//
// The journal lists, for each file: its name, its backup's name (empty when
// nothing stood at the name), how it is changed (renamed: a new file renamed
// over the name, whose device and inode are recorded; rewritten: the file
// itself rewritten in place). Fields are NUL-terminated text, so any name
// (any byte but NUL and "/") is kept exactly.
//
// The next writer, before it writes, calls roll_back_abandoned_commits() on
// the folder (under its own lock on the folder where it has one): every
// abandoned journal is rolled back record by record,
//   rewritten:              the backup's content is copied back into the
//                           file (same inode) and the file cut to it;
//   renamed with a backup:  when the name is missing or holds the recorded
//                           new file, the backup is renamed over it; else
//                           (the rename had not happened) the backup goes;
//   renamed, no backup:     when the name holds the recorded new file, it
//                           is unlinked;
// then the journal goes, then the backups. Backups whose id has no journal
// in the folder (a commit stopped between the journal's unlink and the
// backups') are removed. Nothing that does not bear exactly the names this
// module makes is ever removed or renamed.
//
//   std::vector<CommitFile> files = {{"points", Change::renamed, tmp_fd}, ...};
//   CommitJournal journal = CommitJournal::begin(dir_fd, "polyMesh", files);
//   for each k: renameat(dir_fd, tmp_name[k], dir_fd, files[k].name) ...
//   journal.finish();
//   ...or on failure: journal.roll_back();   (the destructor does it too)
//
// Failures are thrown as CommitError: the errno value and the name of the
// file (or the backup) that failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "locked_temporary.h"

namespace vx {

// How a file of a commit is changed.
enum class Change {
  renamed,    // a new file is renamed over the name
  rewritten,  // the file at the name is rewritten in place (keeps its inode)
};

struct CommitError : std::system_error {
  CommitError(int err, std::string file_name, const char* what)
      : std::system_error(err, std::generic_category(), what), file(std::move(file_name)) {}
  // The name (in the folder) of the file or backup that failed.
  std::string file;
};

// One file of a commit, as the caller gives it.
struct CommitFile {
  std::string name;                  // the file's name in the folder
  Change change = Change::renamed;
  int new_fd = -1;                   // renamed: the new file (its device and inode are recorded)
};

// One record of a journal.
struct JournalRecord {
  std::string name;
  std::string backup;  // empty when nothing stood at the name
  Change change = Change::renamed;
  std::uint64_t new_dev = 0, new_ino = 0;  // renamed: the new file
};

class CommitJournal {
 public:
  CommitJournal() = default;
  // Starts the commit of `files` in the folder `dir_fd` (which stays open
  // while the journal lives): steps 1 and 2 above. `owner` names the
  // journal; `id` is the commit's 12 hex digits (random when empty; a fixed
  // id is for writers that are serialised by a lock and must find the
  // journal without listing the folder). An entry at a file's name that is
  // a folder is refused (EISDIR); a rewritten file must be a regular file
  // at its name. On failure nothing made is left and CommitError is thrown.
  static CommitJournal begin(int dir_fd, std::string_view owner, const std::vector<CommitFile>& files,
                             std::string_view id = {});

  CommitJournal(CommitJournal&& other) noexcept;
  CommitJournal& operator=(CommitJournal&& other) noexcept;
  CommitJournal(const CommitJournal&) = delete;
  CommitJournal& operator=(const CommitJournal&) = delete;
  // A commit neither finished nor rolled back is rolled back (quietly).
  ~CommitJournal();

  bool active() const { return journal_.valid(); }
  const std::string& id() const { return id_; }
  const std::string& journal_name() const { return journal_name_; }
  const std::vector<JournalRecord>& records() const { return records_; }
  // The backup of file k; empty when nothing stood at its name.
  const std::string& backup(std::size_t k) const { return records_[k].backup; }

  // The commit succeeded: the journal is unlinked, then the backups. Never
  // throws.
  void finish() noexcept;
  // The commit failed: every file is put back as it was, then the journal
  // and the backups are unlinked. When a file cannot be put back, the
  // journal and the backups stay for the next writer and CommitError names
  // that file's backup.
  void roll_back();

 private:
  int dir_fd_ = -1;
  std::string id_;
  std::string journal_name_;
  LockedTemporary journal_;  // held (flock) until the commit ends
  std::vector<JournalRecord> records_;
};

// The journal's name for `owner` and the 12 hex digits `id`.
std::string journal_name(std::string_view owner, std::string_view id);

// The whole content of `from_fd` (read from its start) written over the
// file `file_fd` from its start, the file cut to that length and fsync'd:
// a file rewritten in place keeps its inode. Throws std::system_error.
void rewrite_with(int file_fd, int from_fd);

// Rolls back every abandoned commit in the folder `dir_fd` (a journal whose
// flock can be taken at once and that is still at its name), then removes
// the backups whose id has no journal in the folder. A journal that cannot
// be read, understood or wholly rolled back stays with its backups. Needs a
// folder that can be listed; never throws.
void roll_back_abandoned_commits(int dir_fd) noexcept;

// The same for a folder that may not be listed: the journal of `owner` with
// the given `id`, looked up by name, and the backups of `names` with that
// id. Never throws.
void roll_back_abandoned_commit(int dir_fd, std::string_view owner, std::string_view id,
                                const std::vector<std::string>& names) noexcept;

// The journal text of `records` and its reading (exposed for checks):
// parse_journal() is false for anything but a whole, well-formed journal
// whose backups are named for `id`.
std::string journal_text(const std::vector<JournalRecord>& records);
bool parse_journal(std::string_view text, std::string_view id, std::vector<JournalRecord>& records);

}  // namespace vx
