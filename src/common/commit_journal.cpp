#include "commit_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <utility>

#include "errors.h"
#include "file_attributes.h"
#include "unique_fd.h"

namespace vx {
namespace {

constexpr std::string_view kMagic = "vorlix commit journal 2";
constexpr std::string_view kEnd = "end";
// A journal larger than this is nothing this module wrote.
constexpr std::size_t kJournalMax = 1 << 20;
// Bounds of what a journal may list: anything beyond is no journal of ours.
constexpr std::size_t kMaxFolders = 16, kMaxCopies = 16, kMaxRecords = 64;

bool valid_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos && n.size() <= 255;
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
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

// `name` in `dir_fd`, not following a link; false (errno set) when absent.
bool stat_at(int dir_fd, const std::string& name, struct stat& st) {
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Whether the entry `st` is exactly the file the commit left there: the
// same file, not changed since.
bool is_exactly(const struct stat& st, const FileStamp& f) {
  const FileStamp s = stamp_of(st);
  return S_ISREG(st.st_mode) && s.ino == f.ino && s.size == f.size && s.mtime_ns == f.mtime_ns;
}

// Copies the whole of `from` (from its start) to `to` from its start and
// cuts `to` to that length; false (errno set) on failure.
bool copy_contents(int to, int from) {
  off_t at = 0;
  bool in_kernel = true;
  for (;;) {
    ssize_t r;
    if (in_kernel) {
      loff_t in = at, out = at;
      r = ::copy_file_range(from, &in, to, &out, std::size_t{1} << 30, 0);
      if (r < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS || errno == EBADF)) {
        in_kernel = false;
        continue;
      }
    } else {
      char buf[1 << 16];
      r = ::pread(from, buf, sizeof buf, at);
      for (ssize_t done = 0; r > 0 && done < r;) {
        const ssize_t w = ::pwrite(to, buf + done, static_cast<std::size_t>(r - done), at + done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        done += w;
      }
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    at += r;
  }
  return ::ftruncate(to, at) == 0;
}

bool link_refused(int err) { return err == EPERM || err == EMLINK || err == EXDEV || err == EOPNOTSUPP; }

// Renames `from` to `to` in `dir_fd` without replacing an entry there
// (EEXIST); a plain rename where the file system has no such rename.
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

// An exclusive flock on `fd`, waited for through `wait`; false where the
// file system keeps no locks.
bool take_lock(int fd, LockWait& wait) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return false;
  for (;;) {
    wait.begin();
    const int r = ::flock(fd, LOCK_EX);
    const int err = errno;
    wait.end();
    if (r == 0) return true;
    if (err != EINTR) return false;
    wait.interrupted();
  }
}

// ---- copies of the journal --------------------------------------------------------

// A journal copy named `name` in `home` with the text `text`: written whole
// as a locked temporary, synced, then renamed to its name (over an earlier
// copy of the same commit when `replace`). The copy stays locked while the
// returned object lives. Throws CommitError.
LockedTemporary write_copy(const CommitFolder& home, const std::string& owner, const std::string& name,
                           const std::string& text, bool replace) {
  LockedTemporary copy;
  try {
    copy = LockedTemporary::create(home.fd, owner, TempKind::file);
  } catch (const std::system_error& e) {
    throw CommitError(e.code().value(), join(home.path, name), "open");
  }
  const bool named = write_all(copy.fd(), text.data(), text.size()) && ::fdatasync(copy.fd()) == 0 &&
                     (replace ? ::renameat(home.fd, copy.name().c_str(), home.fd, name.c_str()) == 0
                              : rename_noreplace(home.fd, copy.name(), name));
  if (!named) {
    const int err = errno;
    copy.remove();
    throw CommitError(err, join(home.path, name), "write");
  }
  copy.moved(home.fd, name);
  return copy;
}

// ---- backups ----------------------------------------------------------------------

// Whether the entry `b` counts as the backup of record `r` of a journal of
// user `owner`: a copy is a regular file of that user's; a link is that
// user's, or (a link, FIFO or the like that another user left at the name)
// the very entry that stood there. Another user's file at the backup's name
// must never be put in place of the writer's.
bool backup_counts(const struct stat& b, const JournalRecord& r, uid_t owner) {
  if (!r.backup_linked) return S_ISREG(b.st_mode) && b.st_uid == owner;
  return !S_ISDIR(b.st_mode) && (b.st_uid == owner || static_cast<std::uint64_t>(b.st_ino) == r.previous.ino);
}

// The backups of `records` that are still there and count, unlinked.
void unlink_backups(const std::vector<int>& fds, const std::vector<JournalRecord>& records, uid_t owner) {
  for (const JournalRecord& r : records) {
    struct stat st;
    const int home = fds[r.backup_home];
    if (r.backup.empty() || home < 0 || !stat_at(home, r.backup, st) || !backup_counts(st, r, owner)) continue;
    ::unlinkat(home, r.backup.c_str(), 0);
  }
}

// A link refused where the file system or the file allows none: backups
// are copies then.
struct LinksRefused {};

// The backup of record `r` (planned by begin()), made now: a hard link to
// the file at the name, or a whole copy of it in the record's home (the
// writer's own, mode 0600, synced, complete before it bears the name).
void make_backup(const std::vector<CommitFolder>& folders, const JournalRecord& r) {
  const CommitFolder& dir = folders[r.folder];
  const CommitFolder& home = folders[r.backup_home];
  if (r.backup_linked) {
    if (::linkat(dir.fd, r.name.c_str(), dir.fd, r.backup.c_str(), 0) == 0) return;
    if (link_refused(errno)) throw LinksRefused{};
    throw CommitError(errno, join(dir.path, r.name), "link");
  }
  Fd from(::openat(dir.fd, r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (from.get() < 0 || ::fstat(from.get(), &st) != 0) throw CommitError(errno, join(dir.path, r.name), "open");
  if (!S_ISREG(st.st_mode)) throw CommitError(EPERM, join(dir.path, r.name), "backup");
  LockedTemporary copy;
  try {
    copy = LockedTemporary::create(home.fd, r.name, TempKind::file);
    if (!copy_contents(copy.fd(), from.get()) || ::fdatasync(copy.fd()) != 0) throw_errno(errno, "copy");
    if (!rename_noreplace(home.fd, copy.name(), r.backup)) throw_errno(errno, "rename");
  } catch (const std::system_error& e) {
    copy.remove();
    throw CommitError(e.code().value(), join(dir.path, r.name), "backup");
  }
  copy.forget();
}

// ---- putting back ---------------------------------------------------------------------

// How a roll-back marks a file rewritten in place as no longer whole before
// it copies the backup back into it (so that a roll-back stopped halfway
// is done again by the next): returns false (errno set) when it cannot.
using Unmark = std::function<bool(std::size_t)>;

// Puts record `k` back as it was before the commit (see the header); false
// (errno set) when it could not. A file that is no longer exactly what the
// commit left at its name is left as it is.
bool undo(const std::vector<int>& fds, const std::vector<JournalRecord>& records, std::size_t k, uid_t owner,
          const Unmark& unmark) {
  const JournalRecord& r = records[k];
  const int dir = fds[r.folder];
  struct stat at_name;
  const bool has_name = stat_at(dir, r.name, at_name);
  if (!has_name && errno != ENOENT) return false;
  if (r.change == Change::renamed) {
    if (!has_name || !is_exactly(at_name, r.next)) return true;
    if (r.backup.empty()) return ::unlinkat(dir, r.name.c_str(), 0) == 0 || errno == ENOENT;
  } else {
    if (!has_name || static_cast<std::uint64_t>(at_name.st_ino) != r.previous.ino) return true;
    if (r.next.ino != 0) {
      // Whole once: put back only while it is still exactly that.
      if (!is_exactly(at_name, r.next)) return true;
      if (!unmark(k)) return false;
    } else {
      const FileStamp now = stamp_of(at_name);
      if (now.size == r.previous.size && now.mtime_ns == r.previous.mtime_ns) return true;  // not touched yet
    }
  }
  const int home = fds[r.backup_home];
  struct stat b;
  if (!stat_at(home, r.backup, b)) return false;
  if (!backup_counts(b, r, owner)) {
    errno = EPERM;
    return false;
  }
  // A link is the previous file itself: it goes back in one step.
  if (r.backup_linked) return ::renameat(home, r.backup.c_str(), dir, r.name.c_str()) == 0;
  Fd backup(::openat(home, r.backup.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened_backup;
  if (backup.get() < 0 || ::fstat(backup.get(), &opened_backup) != 0) return false;
  if (opened_backup.st_ino != b.st_ino) {
    errno = EAGAIN;  // replaced between the look and the open
    return false;
  }
  if (r.change == Change::rewritten) {
    Fd file(::openat(dir, r.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (file.get() < 0 || ::fstat(file.get(), &opened) != 0) return false;
    if (opened.st_ino != at_name.st_ino) {
      errno = EAGAIN;  // replaced between the look and the open
      return false;
    }
    return copy_contents(file.get(), backup.get()) && ::fsync(file.get()) == 0;
  }
  // A copy of a renamed file: a new file with the copy's content and what
  // the file at the name has, renamed over it in one step.
  Fd now(::openat(dir, r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (now.get() < 0 && errno == EACCES)
    now = Fd(::openat(dir, r.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (now.get() < 0) return false;
  LockedTemporary back;
  try {
    back = LockedTemporary::create(dir, r.name, TempKind::file);
    if (!copy_contents(back.fd(), backup.get()) || ::fdatasync(back.fd()) != 0) throw_errno(errno, "copy");
    carry_attributes(now.get(), back.fd());
    if (::renameat(dir, back.name().c_str(), dir, r.name.c_str()) != 0) throw_errno(errno, "rename");
  } catch (const std::system_error& e) {
    back.remove();
    errno = e.code().value();
    return false;
  }
  back.forget();
  return true;
}

// Undoes every record; the path of the first backup (or file) that could
// not be put back, with errno, or empty when all went back.
std::string undo_all(const std::vector<CommitFolder>& folders, const std::vector<int>& fds,
                     const std::vector<JournalRecord>& records, uid_t owner, const Unmark& unmark, int& err) {
  std::string failed;
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (undo(fds, records, k, owner, unmark) || !failed.empty()) continue;
    err = errno;
    const JournalRecord& r = records[k];
    failed = r.backup.empty() ? join(folders[r.folder].path, r.name) : join(folders[r.backup_home].path, r.backup);
  }
  return failed;
}

// Syncs the folders `which` of `fds` once each; false (errno set) on an
// I/O error.
bool sync_folders(const std::vector<int>& fds, const std::vector<std::size_t>& which) {
  std::set<int> done;
  for (std::size_t i : which) {
    if (fds[i] < 0 || !done.insert(fds[i]).second) continue;
    if (!sync_folder(fds[i])) return false;
  }
  return true;
}

std::vector<std::size_t> file_folders(const JournalText& t) {
  std::vector<std::size_t> out;
  for (const JournalRecord& r : t.records) out.push_back(r.folder);
  return out;
}

std::vector<std::size_t> homes(const JournalText& t) {
  std::vector<std::size_t> out;
  for (const JournalCopy& c : t.copies) out.push_back(c.home);
  for (const JournalRecord& r : t.records)
    if (!r.backup.empty()) out.push_back(r.backup_home);
  return out;
}

// The unmarking of a commit whose first copy lies in `home` with the text
// `t`: the copy is replaced by one that no longer records file k whole.
// `first` holds the replacing copy (locked) afterwards.
Unmark unmarking(const CommitFolder& home, JournalText& t, LockedTemporary& first) {
  return [&home, &t, &first](std::size_t k) {
    t.records[k].next = FileStamp();
    try {
      first = write_copy(home, t.copies.front().owner, journal_name(t.copies.front().owner, t.id), journal_text(t),
                         true);
    } catch (const CommitError& e) {
      errno = e.code().value();
      return false;
    }
    return sync_folder(home.fd);
  };
}

// ---- an abandoned journal -------------------------------------------------------------

std::string user_name(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? std::string(" (") + pw->pw_name + ")" : std::string();
}

// A journal this writer may not or cannot follow: the write stops there.
[[noreturn]] void cannot_follow(int err, const std::string& path, const std::string& why) {
  throw CommitError(err, path, "journal",
                    why + "; it is left as it is, and so are its files (removing it and its backups lets them be "
                          "written again)");
}

[[noreturn]] void foreign(const std::string& path, uid_t uid) {
  cannot_follow(EACCES, path,
                "a stopped write of user " + std::to_string(uid) + user_name(uid) +
                    " left this journal, and only that user's next write of its files may put them back");
}

[[noreturn]] void damaged(const std::string& path) {
  cannot_follow(EINVAL, path, "the journal of a stopped write is damaged or not this program's");
}

// Opens the journal copy `name` in `dir` for a roll-back: a regular file of
// this user's, its writer gone (its flock taken, waited for while held).
// -1 when it is gone. Throws CommitError when it may not or cannot be
// followed.
Fd open_copy(int dir, const std::string& name, const std::string& path, LockWait& wait) {
  // Whose it is first: another user's journal may be one this writer cannot
  // even open.
  struct stat entry;
  if (stat_at(dir, name, entry) && entry.st_uid != ::geteuid()) foreign(path, entry.st_uid);
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return fd;
    if (errno == ELOOP) damaged(path);
    if (errno == EACCES) cannot_follow(EACCES, path, "the journal of a stopped write cannot be read");
    throw CommitError(errno, path, "journal");
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw CommitError(errno, path, "journal");
  if (!S_ISREG(st.st_mode)) damaged(path);
  if (st.st_uid != ::geteuid()) foreign(path, st.st_uid);
  take_lock(fd.get(), wait);  // where the file system keeps no locks, nobody else is taken to be at work
  if (!still_at(dir, name, fd.get())) return Fd();
  return fd;
}

// Reads and checks a journal copy.
JournalText read_copy(int fd, const std::string& path) {
  std::string text;
  JournalText t;
  if (!read_whole(fd, text, kJournalMax)) throw CommitError(errno, path, "journal");
  if (!parse_journal(text, t)) damaged(path);
  return t;
}

// The folder `i` of journal `t` found by its path: open, or -1 (errno set).
int open_recorded_folder(const JournalText& t, std::size_t i) {
  int fd = ::open(t.folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::open(t.folders[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_ino) != t.folder_ino[i]) {
    ::close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

// Whether the files a journal copy of `owner` lists are that owner's own:
// a set named for itself (the polyMesh files) lists only files of `names`
// in the copy's folder; otherwise each file it lists has a copy of the
// journal named for it, beside its backup.
bool lists_own_files(const JournalText& t, const std::string& owner, const std::vector<std::string>& names) {
  const bool per_file =
      std::any_of(t.records.begin(), t.records.end(), [&](const JournalRecord& r) { return r.name == owner; });
  if (!per_file && t.copies.size() != 1) return false;
  for (const JournalRecord& r : t.records) {
    const bool own = per_file ? std::any_of(t.copies.begin(), t.copies.end(),
                                            [&](const JournalCopy& c) { return c.owner == r.name && c.home == r.backup_home; })
                              : std::find(names.begin(), names.end(), r.name) != names.end() &&
                                    r.folder == t.copies.front().home && r.backup_home == r.folder;
    if (!own) return false;
  }
  return true;
}

// Whether two copies read of one commit agree on everything but what the
// first one alone records (the files rewritten in place once whole).
bool same_commit(const JournalText& a, const JournalText& b) {
  if (a.id != b.id || a.folders != b.folders || a.folder_ino != b.folder_ino || a.records.size() != b.records.size() ||
      a.copies.size() != b.copies.size())
    return false;
  for (std::size_t c = 0; c < a.copies.size(); ++c)
    if (a.copies[c].home != b.copies[c].home || a.copies[c].owner != b.copies[c].owner) return false;
  for (std::size_t k = 0; k < a.records.size(); ++k)
    if (a.records[k].name != b.records[k].name || a.records[k].folder != b.records[k].folder ||
        a.records[k].backup != b.records[k].backup || a.records[k].backup_home != b.records[k].backup_home)
      return false;
  return true;
}

// Rolls back (or, past its commit point, ends) the abandoned commit whose
// journal copy `name` lies in `home`, when it concerns one of `names` in
// the files' folder.
void recover_journal(const CommitFolder& home, const std::string& name, const std::string& owner,
                     const std::vector<std::string>& names, const struct stat& files_folder, LockWait& wait) {
  const std::string path = join(home.path, name);
  Fd mine = open_copy(home.fd, name, path, wait);
  if (mine.get() < 0) return;
  const JournalText t = read_copy(mine.get(), path);
  if (journal_name(owner, t.id) != name || !lists_own_files(t, owner, names)) damaged(path);
  struct stat home_st;
  if (::fstat(home.fd, &home_st) != 0) throw CommitError(errno, home.path, "stat");
  // This copy, found by its owner and its home (device numbers may change
  // across a reboot: the inode tells the folder).
  std::size_t me = t.copies.size();
  for (std::size_t c = 0; c < t.copies.size(); ++c)
    if (t.copies[c].owner == owner && t.folder_ino[t.copies[c].home] == static_cast<std::uint64_t>(home_st.st_ino))
      me = c;
  if (me == t.copies.size()) damaged(path);
  const std::size_t my_home = t.copies[me].home;

  // The folders: this copy's home is at hand, the others are found by path.
  std::vector<Fd> opened;
  std::vector<int> fds(t.folders.size(), -1);
  std::vector<CommitFolder> folders(t.folders.size());
  for (std::size_t i = 0; i < t.folders.size(); ++i) {
    folders[i].path = folders[i].absolute = t.folders[i];
    if (t.folder_ino[i] == t.folder_ino[my_home] && t.folders[i] == t.folders[my_home]) {
      fds[i] = home.fd;
      folders[i].path = home.path;
    } else {
      opened.emplace_back(open_recorded_folder(t, i));
      if (opened.back().get() < 0)
        cannot_follow(ENOENT, path,
                      "the journal of a stopped write names a folder that is gone or has moved (" + t.folders[i] + ")");
      fds[i] = opened.back().get();
    }
    folders[i].fd = fds[i];
  }

  // Only a commit of one of the writer's files is its business.
  const bool concerns = std::any_of(t.records.begin(), t.records.end(), [&](const JournalRecord& r) {
    struct stat st;
    return std::find(names.begin(), names.end(), r.name) != names.end() && ::fstat(fds[r.folder], &st) == 0 &&
           st.st_ino == files_folder.st_ino && st.st_dev == files_folder.st_dev;
  });
  if (!concerns) return;

  // The other copies, each its writer's no more; the first one tells
  // whether the commit had reached its point, and alone records the files
  // rewritten in place once whole: its records are the ones followed.
  std::vector<Fd> others(t.copies.size());
  JournalText first = t;
  for (std::size_t c = 0; c < t.copies.size(); ++c) {
    if (c == me) continue;
    const std::string copy = journal_name(t.copies[c].owner, t.id);
    const std::string copy_path = join(folders[t.copies[c].home].path, copy);
    others[c] = open_copy(fds[t.copies[c].home], copy, copy_path, wait);
    if (others[c].get() < 0) continue;
    JournalText other = read_copy(others[c].get(), copy_path);
    if (!same_commit(other, t)) damaged(copy_path);
    if (c == 0) first = std::move(other);
  }
  const bool reached_point = me != 0 && others[0].get() < 0;
  const uid_t uid = ::geteuid();
  LockedTemporary replaced;  // the first copy, where a roll-back replaced it
  if (!reached_point) {
    int err = 0;
    const std::string failed =
        undo_all(folders, fds, first.records, uid, unmarking(folders[first.copies.front().home], first, replaced), err);
    if (!failed.empty()) throw CommitError(err, failed, "restore");
    if (!sync_folders(fds, file_folders(t))) throw CommitError(errno, path, "fsync");
  }
  // The copies go, the first one last: until then a writer stopped here is
  // rolled back (again) by the next.
  for (std::size_t c = t.copies.size(); c-- > 0;) {
    const int fd = c == 0 && replaced.valid() ? replaced.fd() : c == me ? mine.get() : others[c].get();
    const std::string copy = journal_name(t.copies[c].owner, t.id);
    if (fd >= 0 && still_at(fds[t.copies[c].home], copy, fd)) ::unlinkat(fds[t.copies[c].home], copy.c_str(), 0);
  }
  replaced.close();
  sync_folders(fds, homes(t));
  unlink_backups(fds, t.records, uid);
}

}  // namespace

bool sync_folder(int dir_fd) {
  if (::fsync(dir_fd) == 0) return true;
  if (errno == EIO) return false;
  Fd again(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (again.get() < 0) return true;
  return ::fsync(again.get()) == 0 || errno != EIO;
}

// ---- the journal text -----------------------------------------------------------------

std::string journal_name(std::string_view owner, std::string_view id) {
  return temporary_name(owner, id, TempKind::journal);
}

std::string journal_text(const JournalText& j) {
  std::string t;
  auto field = [&t](std::string_view f) {
    t.append(f);
    t.push_back('\0');
  };
  auto number = [&field](auto v) { field(std::to_string(v)); };
  field(kMagic);
  field(j.id);
  number(j.folders.size());
  for (std::size_t i = 0; i < j.folders.size(); ++i) {
    field(j.folders[i]);
    number(j.folder_ino[i]);
  }
  number(j.copies.size());
  for (const JournalCopy& c : j.copies) {
    number(c.home);
    field(c.owner);
  }
  number(j.records.size());
  for (const JournalRecord& r : j.records) {
    number(r.folder);
    field(r.name);
    field(r.change == Change::renamed ? "renamed" : "rewritten");
    number(r.backup_home);
    field(r.backup);
    field(r.backup.empty() ? "" : r.backup_linked ? "link" : "copy");
    number(r.previous.ino);
    number(r.previous.size);
    number(r.previous.mtime_ns);
    number(r.next.ino);
    number(r.next.size);
    number(r.next.mtime_ns);
  }
  field(kEnd);
  return t;
}

bool parse_journal(std::string_view text, JournalText& j) {
  j = JournalText();
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return false;  // cut short
    fields.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  std::size_t at = 0;
  bool ok = true;
  auto next = [&]() -> std::string_view {
    if (at >= fields.size()) {
      ok = false;
      return {};
    }
    return fields[at++];
  };
  auto digits = [](std::string_view s, std::uint64_t& v) {
    if (s.empty() || s.size() > 20) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      const std::uint64_t more = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (more / 10 != v) return false;
      v = more;
    }
    return true;
  };
  auto unsigned_number = [&](std::uint64_t& v) {
    if (!digits(next(), v)) ok = false;
    return ok;
  };
  auto signed_number = [&](std::int64_t& v) {
    std::string_view s = next();
    const bool negative = !s.empty() && s.front() == '-';
    if (negative) s.remove_prefix(1);
    std::uint64_t u;
    if (!digits(s, u) || u > static_cast<std::uint64_t>(INT64_MAX)) ok = false;
    if (ok) v = negative ? -static_cast<std::int64_t>(u) : static_cast<std::int64_t>(u);
    return ok;
  };
  auto index = [&](std::size_t& v, std::size_t bound) {
    std::uint64_t u = 0;
    if (!unsigned_number(u) || u >= bound) return ok = false;
    v = static_cast<std::size_t>(u);
    return true;
  };
  if (next() != kMagic) return false;
  j.id = std::string(next());
  if (!ok || j.id.size() != 12 || !std::all_of(j.id.begin(), j.id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return false;
  std::size_t n;
  if (!index(n, kMaxFolders + 1) || n == 0) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view path = next();
    std::uint64_t ino;
    if (!ok || path.empty() || path.front() != '/' || !unsigned_number(ino)) return false;
    j.folders.emplace_back(path);
    j.folder_ino.push_back(ino);
  }
  if (!index(n, kMaxCopies + 1) || n == 0) return false;
  for (std::size_t i = 0; i < n; ++i) {
    JournalCopy c;
    if (!index(c.home, j.folders.size())) return false;
    c.owner = std::string(next());
    if (!ok || !valid_name(c.owner)) return false;
    j.copies.push_back(std::move(c));
  }
  if (!index(n, kMaxRecords + 1)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    JournalRecord r;
    if (!index(r.folder, j.folders.size())) return false;
    r.name = std::string(next());
    const std::string_view change = next();
    if (!ok || !valid_name(r.name)) return false;
    if (change == "renamed")
      r.change = Change::renamed;
    else if (change == "rewritten")
      r.change = Change::rewritten;
    else
      return false;
    if (!index(r.backup_home, j.folders.size())) return false;
    r.backup = std::string(next());
    const std::string_view kind = next();
    if (!ok) return false;
    // Only the backup name this module makes for that file and this commit.
    if (r.backup.empty() ? !kind.empty() : r.backup != temporary_name(r.name, j.id, TempKind::backup)) return false;
    if (!r.backup.empty() && kind != "link" && kind != "copy") return false;
    r.backup_linked = kind == "link";
    if (r.backup_linked && r.backup_home != r.folder) return false;
    if (r.change == Change::rewritten && (r.backup.empty() || r.backup_linked)) return false;
    if (!unsigned_number(r.previous.ino) || !unsigned_number(r.previous.size) || !signed_number(r.previous.mtime_ns) ||
        !unsigned_number(r.next.ino) || !unsigned_number(r.next.size) ||
        !signed_number(r.next.mtime_ns))
      return false;
    j.records.push_back(std::move(r));
  }
  return next() == kEnd && ok && at == fields.size();
}

// ---- the commit -------------------------------------------------------------------------

void rewrite_with(int file_fd, int from_fd) {
  if (!copy_contents(file_fd, from_fd) || ::fsync(file_fd) != 0) throw_errno(errno, "write");
}

CommitJournal CommitJournal::begin(std::vector<CommitFolder> folders, const std::vector<CommitFile>& files,
                                   std::vector<JournalCopy> copies) {
  const uid_t uid = ::geteuid();
  for (bool links = true;; links = false) {
    CommitJournal j;
    j.folders_ = folders;
    JournalText& t = j.text_;
    t.id = random_hex12();
    for (const CommitFolder& f : j.folders_) {
      struct stat st;
      if (::fstat(f.fd, &st) != 0) throw CommitError(errno, f.path, "stat");
      t.folders.push_back(f.absolute.empty() ? "/" : f.absolute);
      t.folder_ino.push_back(static_cast<std::uint64_t>(st.st_ino));
    }
    t.copies = copies;
    std::vector<int> fds;
    for (const CommitFolder& f : j.folders_) fds.push_back(f.fd);

    // What stands at each name, and the backup it will get: a hard link
    // where the file is renamed over in its own home and is the writer's
    // own (a backup must be), else a copy.
    for (const CommitFile& f : files) {
      const CommitFolder& dir = j.folders_[f.folder];
      JournalRecord r;
      r.folder = f.folder;
      r.name = f.name;
      r.change = f.change;
      r.backup_home = f.home;
      struct stat st;
      if (f.change == Change::renamed) {
        if (::fstat(f.new_fd, &st) != 0) throw CommitError(errno, join(dir.path, f.name), "stat");
        r.next = stamp_of(st);
      }
      if (stat_at(dir.fd, f.name, st)) {
        if (S_ISDIR(st.st_mode)) throw CommitError(EISDIR, join(dir.path, f.name), "refused");
        if (f.change == Change::rewritten && !S_ISREG(st.st_mode))
          throw CommitError(EINVAL, join(dir.path, f.name), "rewrite");
        r.previous = stamp_of(st);
        r.backup = temporary_name(f.name, t.id, TempKind::backup);
        r.backup_linked = links && f.change == Change::renamed && f.home == f.folder &&
                          (st.st_uid == uid || !S_ISREG(st.st_mode));
      } else if (errno != ENOENT || f.change == Change::rewritten) {
        throw CommitError(errno, join(dir.path, f.name), "stat");
      }
      t.records.push_back(std::move(r));
    }

    // 1. The journal, whole under its names before any backup: a backup
    // whose journal is gone is a commit's leftover.
    const std::string text = journal_text(t);
    try {
      for (const JournalCopy& c : t.copies)
        j.copies_.push_back(write_copy(j.folders_[c.home], c.owner, vx::journal_name(c.owner, t.id), text, false));
    } catch (...) {
      for (auto c = j.copies_.rbegin(); c != j.copies_.rend(); ++c) c->remove();
      j.copies_.clear();
      throw;
    }

    // 2. The backups, each complete before it bears its name; the
    // destructor rolls back on a failure (nothing is changed yet). Journal
    // and backups are on the disk before any file is changed.
    try {
      for (const JournalRecord& r : t.records)
        if (!r.backup.empty()) make_backup(j.folders_, r);
      if (!sync_folders(fds, homes(t))) throw CommitError(errno, j.folders_[t.copies.front().home].path, "fsync");
    } catch (const LinksRefused&) {
      continue;  // j rolls back as it goes; again with copies
    }
    return j;
  }
}

CommitJournal::CommitJournal(CommitJournal&& other) noexcept
    : folders_(std::move(other.folders_)), text_(std::move(other.text_)), copies_(std::move(other.copies_)) {
  other.copies_.clear();
}

CommitJournal& CommitJournal::operator=(CommitJournal&& other) noexcept {
  if (this != &other) {
    if (active()) {
      try {
        roll_back();
      } catch (...) {
      }
    }
    folders_ = std::move(other.folders_);
    text_ = std::move(other.text_);
    copies_ = std::move(other.copies_);
    other.copies_.clear();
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

std::string CommitJournal::journal_name() const {
  return text_.copies.empty() ? std::string() : vx::journal_name(text_.copies.front().owner, text_.id);
}

void CommitJournal::rewritten(std::size_t k, int file_fd) {
  const JournalRecord& r = text_.records[k];
  struct stat st;
  if (::fstat(file_fd, &st) != 0) throw CommitError(errno, join(folders_[r.folder].path, r.name), "stat");
  text_.records[k].next = stamp_of(st);
  // The first copy replaced whole by one that says so.
  const JournalCopy& c = text_.copies.front();
  copies_.front() = write_copy(folders_[c.home], c.owner, journal_name(), journal_text(text_), true);
  if (!sync_folder(folders_[c.home].fd)) throw CommitError(errno, join(folders_[c.home].path, journal_name()), "fsync");
}

void CommitJournal::finish() {
  if (!active()) return;
  std::vector<int> fds;
  for (const CommitFolder& f : folders_) fds.push_back(f.fd);
  // The new names on the disk before the commit point.
  if (!sync_folders(fds, file_folders(text_))) {
    const int err = errno;
    roll_back();
    throw CommitError(err, folders_[text_.records.front().folder].path, "fsync");
  }
  // The commit point: the first copy goes while it is still this commit's.
  LockedTemporary& first = copies_.front();
  if (still_at(first.dir_fd(), first.name(), first.fd()) && ::unlinkat(first.dir_fd(), first.name().c_str(), 0) != 0) {
    const int err = errno;
    const std::string where = join(folders_[text_.copies.front().home].path, first.name());
    roll_back();
    throw CommitError(err, where, "unlink");
  }
  first.close();
  for (LockedTemporary& c : copies_) c.remove();
  copies_.clear();
  // The commit point and the backups' removal on the disk at once (a file
  // system keeps changes to names in their order: a power loss leaves the
  // journal with its backups, or backups alone, which the next writer
  // removes).
  unlink_backups(fds, text_.records, ::geteuid());
  if (!sync_folders(fds, homes(text_))) throw CommitError(errno, folders_[text_.copies.front().home].path, "fsync");
}

void CommitJournal::roll_back() {
  if (!active()) return;
  std::vector<int> fds;
  for (const CommitFolder& f : folders_) fds.push_back(f.fd);
  const uid_t uid = ::geteuid();
  int err = 0;
  const std::string failed =
      undo_all(folders_, fds, text_.records, uid, unmarking(folders_[text_.copies.front().home], text_, copies_.front()), err);
  if (!failed.empty()) {
    // Kept for the next writer: closing the copies gives up their locks.
    for (LockedTemporary& c : copies_) c.close();
    copies_.clear();
    throw CommitError(err, failed, "restore");
  }
  sync_folders(fds, file_folders(text_));
  for (auto c = copies_.rbegin(); c != copies_.rend(); ++c) c->remove();
  copies_.clear();
  sync_folders(fds, homes(text_));
  unlink_backups(fds, text_.records, uid);
}

// ---- the writers' side ----------------------------------------------------------------

std::vector<Fd> lock_folders(const std::vector<int>& folders, LockWait& wait) {
  struct Item {
    dev_t dev;
    ino_t ino;
    int fd;
  };
  std::vector<Item> items;
  for (int fd : folders) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) continue;
    if (std::none_of(items.begin(), items.end(), [&](const Item& i) { return i.dev == st.st_dev && i.ino == st.st_ino; }))
      items.push_back({st.st_dev, st.st_ino, fd});
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino; });
  std::vector<Fd> locks;
  for (const Item& i : items) {
    Fd fd(::openat(i.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    take_lock(fd.get(), wait);
    locks.push_back(std::move(fd));
  }
  return locks;
}

void recover_abandoned(const CommitFolder& home, const std::vector<std::string>& owners,
                       const std::vector<std::string>& names, const struct stat* files_folder, LockWait& wait) {
  struct stat own;
  if (files_folder == nullptr) {
    if (::fstat(home.fd, &own) != 0) return;
    files_folder = &own;
  }
  std::vector<std::string> backups;
  for (const std::string& entry : list_folder(home.fd)) {
    if (const std::string_view id = hex_of_entry(entry, TempKind::journal); !id.empty()) {
      for (const std::string& owner : owners)
        if (journal_name(owner, id) == entry) recover_journal(home, entry, owner, names, *files_folder, wait);
    } else if (const std::string_view id = hex_of_entry(entry, TempKind::backup); !id.empty()) {
      if (std::any_of(names.begin(), names.end(),
                      [&](const std::string& n) { return temporary_name(n, id, TempKind::backup) == entry; }))
        backups.push_back(entry);
    }
  }
  if (backups.empty()) return;
  // Backups whose commit has no journal here: made before their journal
  // was named, or left after it was removed.
  std::set<std::string> ids;
  for (const std::string& entry : list_folder(home.fd))
    if (const std::string_view id = hex_of_entry(entry, TempKind::journal); !id.empty()) ids.emplace(id);
  for (const std::string& b : backups) {
    struct stat st;
    if (!ids.count(std::string(hex_of_entry(b, TempKind::backup))) && stat_at(home.fd, b, st) && S_ISREG(st.st_mode))
      ::unlinkat(home.fd, b.c_str(), 0);
  }
}

CommitFolder private_home(bool make) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  path += "/vorlix-" + std::to_string(::geteuid());
  if (make) ::mkdir(path.c_str(), 0700);
  CommitFolder home;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return home;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return home;
  }
  home.fd = fd;
  home.path = path;
  home.absolute = path;
  return home;
}

}  // namespace vx
