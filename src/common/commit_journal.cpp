#include "commit_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "errors.h"
#include "file_attributes.h"
#include "unique_fd.h"

namespace vx {
namespace {

constexpr std::string_view kMagic = "vorlix commit journal 1";
constexpr std::string_view kEnd = "end";
// A journal larger than this is nothing this module wrote.
constexpr std::size_t kJournalMax = 1 << 20;

bool valid_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos && n.size() <= 255;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The whole of `fd` from its start (at most `limit` bytes); false (errno
// set) on a failed read or a longer file.
bool read_whole(int fd, std::string& out, std::size_t limit) {
  out.clear();
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t r = ::pread(fd, buf, sizeof buf, at);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return true;
    out.append(buf, static_cast<std::size_t>(r));
    at += r;
    if (out.size() > limit) {
      errno = EFBIG;
      return false;
    }
  }
}

// fsync of the folder; a folder opened only as a path (it may not be read)
// is reopened, and one that cannot be is left as it is. Only an I/O error
// is reported (false, errno set).
bool sync_folder(int dir_fd) {
  if (::fsync(dir_fd) == 0) return true;
  if (errno == EIO) return false;
  Fd again(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (again.get() < 0) return true;
  return ::fsync(again.get()) == 0 || errno != EIO;
}

// `name` in `dir_fd`, not following a link; false (errno set) when absent.
bool stat_at(int dir_fd, const std::string& name, struct stat& st) {
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether the entry `st` (in the folder whose device is `folder_dev`) is
// the recorded new file. The device is compared with the recorded one and
// with the folder's: device numbers may change across a reboot.
bool is_new_file(const struct stat& st, const JournalRecord& r, dev_t folder_dev) {
  return static_cast<std::uint64_t>(st.st_ino) == r.new_ino &&
         (static_cast<std::uint64_t>(st.st_dev) == r.new_dev || st.st_dev == folder_dev);
}

// Copies the whole of `from` over `to` (from its start), cuts `to` to that
// length and syncs it; false (errno set) on failure.
bool copy_over(int to, int from) {
  char buf[1 << 16];
  off_t at = 0;
  for (;;) {
    const ssize_t r = ::pread(from, buf, sizeof buf, at);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    for (ssize_t done = 0; done < r;) {
      const ssize_t w = ::pwrite(to, buf + done, static_cast<std::size_t>(r - done), at + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
    at += r;
  }
  return ::ftruncate(to, at) == 0 && ::fsync(to) == 0;
}

// Puts record `r` back as it was before the commit (see the header); false
// (errno set) when it could not. Nothing that is not the record's own is
// touched: the backup bears the name made for it, and the entry at the
// name is only unlinked when it is the recorded new file.
bool undo(int dir_fd, const JournalRecord& r, dev_t folder_dev) {
  struct stat at_name, at_backup;
  const bool has_name = stat_at(dir_fd, r.name, at_name);
  if (!has_name && errno != ENOENT) return false;
  if (r.change == Change::rewritten) {
    if (r.backup.empty()) return true;
    Fd backup(::openat(dir_fd, r.backup.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (backup.get() < 0) return errno == ENOENT;  // put back and gone already
    if (::fstat(backup.get(), &at_backup) != 0) return false;
    if (!S_ISREG(at_backup.st_mode)) {
      errno = EINVAL;
      return false;
    }
    if (!has_name) return ::renameat(dir_fd, r.backup.c_str(), dir_fd, r.name.c_str()) == 0;
    Fd file(::openat(dir_fd, r.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return false;
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      return false;
    }
    return copy_over(file.get(), backup.get());
  }
  if (r.backup.empty()) {
    if (has_name && is_new_file(at_name, r, folder_dev) && ::unlinkat(dir_fd, r.name.c_str(), 0) != 0) return false;
    return true;
  }
  if (!stat_at(dir_fd, r.backup, at_backup)) return errno == ENOENT;  // put back already
  if (S_ISDIR(at_backup.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (!has_name || is_new_file(at_name, r, folder_dev))
    return ::renameat(dir_fd, r.backup.c_str(), dir_fd, r.name.c_str()) == 0;
  return true;  // not replaced: the backup goes with the others
}

// Undoes every record; the name of the first backup (or file) that could
// not be put back, with errno, or empty when all went back.
std::string undo_all(int dir_fd, const std::vector<JournalRecord>& records, int& err) {
  struct stat folder;
  const dev_t folder_dev = ::fstat(dir_fd, &folder) == 0 ? folder.st_dev : 0;
  std::string failed;
  for (const JournalRecord& r : records) {
    if (undo(dir_fd, r, folder_dev) || !failed.empty()) continue;
    err = errno;
    failed = r.backup.empty() ? r.name : r.backup;
  }
  return failed;
}

// The backups of `records` that are still there (not put back), unlinked.
void unlink_backups(int dir_fd, const std::vector<JournalRecord>& records) {
  for (const JournalRecord& r : records) {
    struct stat st;
    if (r.backup.empty() || !stat_at(dir_fd, r.backup, st) || S_ISDIR(st.st_mode)) continue;
    ::unlinkat(dir_fd, r.backup.c_str(), 0);
  }
}

// A whole copy of the regular file `name` as the backup `backup`: written
// as a locked temporary with the file's owner, mode and attributes, synced,
// then given the backup's name.
void copy_as_backup(int dir_fd, const std::string& name, const std::string& backup) {
  Fd from(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (from.get() < 0) throw_errno(errno, "open");
  struct stat st;
  if (::fstat(from.get(), &st) != 0) throw_errno(errno, "stat");
  if (!S_ISREG(st.st_mode)) throw_errno(EPERM, "link");
  LockedTemporary copy = LockedTemporary::create(dir_fd, name, TempKind::file);
  try {
    if (!copy_over(copy.fd(), from.get())) throw_errno(errno, "copy");
    carry_attributes(from.get(), copy.fd());  // the owner where it can be given
    if (::renameat(dir_fd, copy.name().c_str(), dir_fd, backup.c_str()) != 0) throw_errno(errno, "rename");
  } catch (...) {
    copy.remove();
    throw;
  }
  copy.forget();
}

// A hard link `backup` to the file at `name`; false (errno set) on failure.
// ENOENT can also mean that the file found at the name lost its last link
// meanwhile (another writer, without a lock, renamed a file over it): the
// link is then tried again with the file now at the name.
bool link_at_name(int dir_fd, const std::string& name, const std::string& backup) {
  for (int attempt = 0;; ++attempt) {
    if (::linkat(dir_fd, name.c_str(), dir_fd, backup.c_str(), 0) == 0) return true;
    struct stat st;
    if (errno != ENOENT || attempt >= 100 || !stat_at(dir_fd, name, st)) return false;
  }
}

bool link_refused(int err) { return err == EPERM || err == EMLINK || err == EXDEV || err == EOPNOTSUPP; }

// Renames `from` to `to` without replacing an entry there (EEXIST); a plain
// rename where the file system has no such rename.
bool rename_noreplace(int dir_fd, const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st;
  if (stat_at(dir_fd, to, st)) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0;
}

// Rolls back the journal `name` (of commit `id`) when it is abandoned: its
// flock taken at once and still at its name. True when the journal is gone
// afterwards (rolled back, or gone meanwhile).
bool roll_back_journal(int dir_fd, const std::string& name, std::string_view id) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // In a folder where everybody may make entries but only remove their own
  // (sticky, like /tmp), a journal is only followed when the caller made it:
  // another user's journal must not steer this caller's renames.
  struct stat folder;
  if (::fstat(dir_fd, &folder) != 0 || ((folder.st_mode & S_ISVTX) && st.st_uid != ::geteuid())) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its writer is at work (or no locks here)
  if (!still_at(dir_fd, name, fd.get())) return true;
  std::string text;
  std::vector<JournalRecord> records;
  if (!read_whole(fd.get(), text, kJournalMax) || !parse_journal(text, id, records)) return false;
  int err = 0;
  if (!undo_all(dir_fd, records, err).empty()) return false;
  if (!sync_folder(dir_fd)) return false;
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return errno == ENOENT;
  sync_folder(dir_fd);
  unlink_backups(dir_fd, records);
  return true;
}

// The names in the folder (empty when it cannot be listed).
std::vector<std::string> list_folder(int dir_fd) {
  std::vector<std::string> out;
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return out;
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    ::close(list_fd);
    return out;
  }
  while (const dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// Removes the backup `name` when it is a regular file (never a link or
// anything else).
void remove_backup(int dir_fd, const std::string& name) {
  struct stat st;
  if (stat_at(dir_fd, name, st) && S_ISREG(st.st_mode)) ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

std::string journal_name(std::string_view owner, std::string_view id) {
  return temporary_name(owner, id, TempKind::journal);
}

std::string journal_text(const std::vector<JournalRecord>& records) {
  std::string t;
  auto field = [&t](std::string_view f) {
    t.append(f);
    t.push_back('\0');
  };
  field(kMagic);
  for (const JournalRecord& r : records) {
    field(r.name);
    field(r.backup);
    field(r.change == Change::renamed ? "renamed" : "rewritten");
    field(std::to_string(r.new_dev));
    field(std::to_string(r.new_ino));
  }
  field(kEnd);
  return t;
}

bool parse_journal(std::string_view text, std::string_view id, std::vector<JournalRecord>& records) {
  records.clear();
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return false;  // cut short
    fields.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  if (fields.size() < 2 || fields.front() != kMagic || fields.back() != kEnd || (fields.size() - 2) % 5 != 0)
    return false;
  auto number = [](std::string_view s, std::uint64_t& v) {
    if (s.empty() || s.size() > 20) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      const std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (next / 10 != v) return false;
      v = next;
    }
    return true;
  };
  for (std::size_t at = 1; at + 1 < fields.size(); at += 5) {
    JournalRecord r;
    r.name = fields[at];
    r.backup = fields[at + 1];
    if (!valid_name(r.name)) return false;
    // Only the backup name this module makes for that file and this commit.
    if (!r.backup.empty() && r.backup != temporary_name(r.name, id, TempKind::backup)) return false;
    if (fields[at + 2] == "renamed")
      r.change = Change::renamed;
    else if (fields[at + 2] == "rewritten")
      r.change = Change::rewritten;
    else
      return false;
    if (!number(fields[at + 3], r.new_dev) || !number(fields[at + 4], r.new_ino)) return false;
    records.push_back(std::move(r));
  }
  return true;
}

void rewrite_with(int file_fd, int from_fd) {
  if (!copy_over(file_fd, from_fd)) throw_errno(errno, "write");
}

CommitJournal CommitJournal::begin(int dir_fd, std::string_view owner, const std::vector<CommitFile>& files,
                                   std::string_view id) {
  CommitJournal j;
  j.dir_fd_ = dir_fd;
  j.id_ = id.empty() ? random_hex12() : std::string(id);
  j.journal_name_ = vx::journal_name(owner, j.id_);
  for (const CommitFile& f : files) {
    JournalRecord r;
    r.name = f.name;
    r.change = f.change;
    struct stat st;
    if (stat_at(dir_fd, f.name, st)) {
      if (S_ISDIR(st.st_mode)) throw CommitError(EISDIR, f.name, "refused");
      if (f.change == Change::rewritten && !S_ISREG(st.st_mode)) throw CommitError(EINVAL, f.name, "rewrite");
      r.backup = temporary_name(f.name, j.id_, TempKind::backup);
    } else if (errno != ENOENT || f.change == Change::rewritten) {
      throw CommitError(errno, f.name, "stat");
    }
    if (f.change == Change::renamed) {
      if (::fstat(f.new_fd, &st) != 0) throw CommitError(errno, f.name, "stat");
      r.new_dev = static_cast<std::uint64_t>(st.st_dev);
      r.new_ino = static_cast<std::uint64_t>(st.st_ino);
    }
    j.records_.push_back(std::move(r));
  }

  // 1. The journal, whole and durable under its name before any backup.
  const std::string text = journal_text(j.records_);
  LockedTemporary journal;
  try {
    journal = LockedTemporary::create(dir_fd, owner, TempKind::file);
  } catch (const std::system_error& e) {
    throw CommitError(e.code().value(), j.journal_name_, "open");
  }
  if (!write_all(journal.fd(), text.data(), text.size()) || ::fsync(journal.fd()) != 0) {
    const int err = errno;
    journal.remove();
    throw CommitError(err, j.journal_name_, "write");
  }
  if (!rename_noreplace(dir_fd, journal.name(), j.journal_name_)) {
    const int err = errno;
    journal.remove();
    throw CommitError(err, j.journal_name_, "rename");
  }
  journal.moved(dir_fd, j.journal_name_);
  j.journal_ = std::move(journal);
  if (!sync_folder(dir_fd)) throw CommitError(errno, j.journal_name_, "fsync");  // the destructor rolls back

  // 2. The backups, each complete before it bears its name.
  for (std::size_t k = 0; k < files.size(); ++k) {
    const JournalRecord& r = j.records_[k];
    if (r.backup.empty()) continue;
    try {
      if (r.change == Change::renamed) {
        if (link_at_name(dir_fd, r.name, r.backup)) continue;
        if (!link_refused(errno)) throw_errno(errno, "link");
      }
      copy_as_backup(dir_fd, r.name, r.backup);
    } catch (const std::system_error& e) {
      throw CommitError(e.code().value(), r.name, e.what());  // the destructor rolls back
    }
  }
  if (!sync_folder(dir_fd)) throw CommitError(errno, j.journal_name_, "fsync");
  return j;
}

CommitJournal::CommitJournal(CommitJournal&& other) noexcept
    : dir_fd_(other.dir_fd_), id_(std::move(other.id_)), journal_name_(std::move(other.journal_name_)),
      journal_(std::move(other.journal_)), records_(std::move(other.records_)) {}

CommitJournal& CommitJournal::operator=(CommitJournal&& other) noexcept {
  if (this != &other) {
    if (active()) {
      try {
        roll_back();
      } catch (...) {
      }
    }
    dir_fd_ = other.dir_fd_;
    id_ = std::move(other.id_);
    journal_name_ = std::move(other.journal_name_);
    journal_ = std::move(other.journal_);
    records_ = std::move(other.records_);
  }
  return *this;
}

CommitJournal::~CommitJournal() {
  if (!active()) return;
  try {
    roll_back();
  } catch (...) {
    // The journal and the backups stay for the next writer.
  }
}

void CommitJournal::finish() noexcept {
  if (!active()) return;
  const int saved = errno;
  // The commit point: the journal goes while it is still this commit's.
  journal_.remove();
  sync_folder(dir_fd_);
  unlink_backups(dir_fd_, records_);
  errno = saved;
}

void CommitJournal::roll_back() {
  if (!active()) return;
  int err = 0;
  const std::string failed = undo_all(dir_fd_, records_, err);
  if (!failed.empty()) {
    // Kept for the next writer: closing the journal gives up its lock.
    journal_.close();
    throw CommitError(err, failed, "restore");
  }
  sync_folder(dir_fd_);
  journal_.remove();
  sync_folder(dir_fd_);
  unlink_backups(dir_fd_, records_);
}

void roll_back_abandoned_commits(int dir_fd) noexcept {
  const int saved = errno;
  try {
    std::vector<std::string> backups;
    for (const std::string& entry : list_folder(dir_fd)) {
      if (const std::string_view id = hex_of_entry(entry, TempKind::journal); !id.empty()) {
        roll_back_journal(dir_fd, entry, id);
      } else if (!hex_of_entry(entry, TempKind::backup).empty()) {
        backups.push_back(entry);
      }
    }
    if (!backups.empty()) {
      // A backup is only made after its journal bears its name, so a
      // journal that this second listing does not show (it began after the
      // backup was seen) has ended: its backups are left over.
      std::set<std::string> ids;
      for (const std::string& entry : list_folder(dir_fd))
        if (const std::string_view id = hex_of_entry(entry, TempKind::journal); !id.empty()) ids.emplace(id);
      for (const std::string& b : backups)
        if (!ids.count(std::string(hex_of_entry(b, TempKind::backup)))) remove_backup(dir_fd, b);
    }
  } catch (...) {
    // Out of memory: what is left stays for the next writer.
  }
  errno = saved;
}

void roll_back_abandoned_commit(int dir_fd, std::string_view owner, std::string_view id,
                                const std::vector<std::string>& names) noexcept {
  const int saved = errno;
  try {
    const std::string journal = journal_name(owner, id);
    if (roll_back_journal(dir_fd, journal, id)) {
      struct stat st;
      if (!stat_at(dir_fd, journal, st))
        for (const std::string& name : names) remove_backup(dir_fd, temporary_name(name, id, TempKind::backup));
    }
  } catch (...) {
  }
  errno = saved;
}

}  // namespace vx
