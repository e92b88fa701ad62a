#include "commit_journal.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <type_traits>
#include <utility>

#include "errors.h"
#include "file_attributes.h"

namespace vx {
namespace {

constexpr std::string_view kMagic = "vorlix commit journal 5";
// The earlier layout: folders by absolute path and inode alone.
constexpr std::string_view kMagic4 = "vorlix commit journal 4";
constexpr std::string_view kEnd = "end";
constexpr std::string_view kPrefix = "commit-", kJournalSuffix = ".journal", kCommittedSuffix = ".committed";
// Hex digits of a folder's key in a journal's name.
constexpr std::size_t kKeyDigits = 8;
// A journal larger than this is nothing this module wrote.
constexpr std::size_t kJournalMax = 1 << 20;
// Bounds of what a journal may list (its name, with two keys for each
// folder, within the 255 bytes of a name; the earlier layout had one key
// for each).
constexpr std::size_t kMaxFolders = 12, kMaxFolders4 = 16, kMaxRecords = 64;
// Longest file handle (MAX_HANDLE_SZ), as hex with its type.
constexpr std::size_t kHandleHexMax = 8 + 2 * 128;
// Rounds of taking the locks again when a stopped commit touches a folder
// that was not locked yet.
constexpr int kLockRounds = 8;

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
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::uint32_t>(st.st_mode & S_IFMT)};
}

// Whether the entry `st` is exactly the file recorded as `f`: the same
// file, not changed since.
bool is_exactly(const struct stat& st, const FileStamp& f) {
  const FileStamp s = stamp_of(st);
  return s.ino == f.ino && s.type == f.type && s.size == f.size && s.mtime_ns == f.mtime_ns;
}

// Copies the whole of `from` (from its start) to `to` from its start, cuts
// `to` to that length and gives the digest of what was copied; false
// (errno set) on failure.
bool copy_contents(int to, int from, std::string* digest = nullptr) {
  ContentDigest d;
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
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
    d.add(buf, static_cast<std::size_t>(r));
    at += r;
  }
  if (digest != nullptr) *digest = d.hex();
  return ::ftruncate(to, at) == 0;
}

bool link_refused(int err) {
  return err == EPERM || err == EMLINK || err == EXDEV || err == EOPNOTSUPP || err == EACCES || err == EEXIST ||
         err == ENOSPC;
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

// The key of a folder by its path in the names of the journals that list
// it: a short digest of its absolute path and its inode (the one key of
// the earlier layout).
std::string path_key(const std::string& absolute, std::uint64_t ino) {
  return content_digest((absolute.empty() ? std::string("/") : absolute) + '\0' + std::to_string(ino))
      .substr(0, kKeyDigits);
}

// The key of a folder by what it is: a short digest of its file handle,
// else of its inode.
std::string id_key(const std::string& handle, std::uint64_t ino) {
  using namespace std::string_literals;
  return content_digest(handle.empty() ? "folder inode\0"s + std::to_string(ino) : "folder handle\0"s + handle)
      .substr(0, kKeyDigits);
}

// "commit-<keys of each folder>-<id>.journal", or ".committed" past its
// commit point: the identity key and the path key of each folder (the
// earlier layout: the path key alone).
std::string journal_file(const JournalText& t) {
  std::string name(kPrefix);
  for (std::size_t i = 0; i < t.folders.size(); ++i) {
    if (t.format >= 5) name += id_key(t.folder_handle[i], t.folder_ino[i]) + "-";
    name += path_key(t.folders[i], t.folder_ino[i]) + "-";
  }
  return name + t.id + std::string(t.committed ? kCommittedSuffix : kJournalSuffix);
}
std::string copy_file(const std::string& id, std::size_t k) {
  return std::string(kPrefix) + id + "-" + std::to_string(k) + ".bak";
}
std::string link_file(const JournalText& t, const JournalRecord& r) {
  return temporary_name(r.name, t.id, TempKind::backup);
}

// The folder at `path` (absolute, or relative to `at`), opened without
// following any link on the way, for reading where it can be (else only
// as a path); -1 (errno set) when it is missing or not the folder of inode
// `ino`.
int open_recorded_folder(const std::string& path, std::uint64_t ino, int at = AT_FDCWD) {
  int fd = -1;
  for (const std::uint64_t flags : {O_RDONLY | O_DIRECTORY | O_CLOEXEC, O_PATH | O_DIRECTORY | O_CLOEXEC}) {
    open_how how{};
    how.flags = flags;
    how.resolve = RESOLVE_NO_SYMLINKS;
    fd = static_cast<int>(::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == E2BIG))
      fd = ::openat(at, path.c_str(), static_cast<int>(flags) | O_NOFOLLOW);
    if (fd >= 0 || errno != EACCES) break;
  }
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_ino) != ino) {
    ::close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

// ---- backups --------------------------------------------------------------------------

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the entry at a link backup's name is that backup: the very file
// that stood at the record's name.
bool link_counts(int dir, const std::string& name, const JournalRecord& r) {
  struct stat st;
  return stat_at(dir, name, st) && is_exactly(st, r.previous);
}

// A copy backup, open, while it holds what it held when it was made.
Fd open_copy(int state, const std::string& name, const JournalRecord& r) {
  Fd fd(::openat(state, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string digest;
  if (fd.get() < 0) return fd;
  if (!content_digest(fd.get(), digest)) return Fd();
  if (digest != r.old_digest) {
    errno = EINVAL;
    return Fd();
  }
  return fd;
}

// The backups of `t` that are there and are the backups, removed.
void remove_backups(const JournalText& t, const std::vector<int>& fds, int state) {
  for (std::size_t k = 0; k < t.records.size(); ++k) {
    const JournalRecord& r = t.records[k];
    if (r.backup == Backup::copy) {
      ::unlinkat(state, copy_file(t.id, k).c_str(), 0);
    } else if (r.backup == Backup::link && fds[r.folder] >= 0) {
      // The backup, or (the name never renamed over, the file edited since)
      // a second name of the very file at the name: nothing is lost.
      const int dir = fds[r.folder];
      const std::string name = link_file(t, r);
      struct stat b, at;
      if (link_counts(dir, name, r) ||
          (stat_at(dir, name, b) && stat_at(dir, r.name, at) && S_ISREG(b.st_mode) && same_file(b, at) &&
           static_cast<std::uint64_t>(b.st_ino) == r.previous.ino))
        ::unlinkat(dir, name.c_str(), 0);
    }
  }
}

// ---- putting back ---------------------------------------------------------------------

void write_journal_file(int state, const std::string& state_path, const JournalText& t, LockedTemporary& held);

// Puts record `k` of `t` back as it was before the commit (see the header);
// false (errno set) when it could not. A whole file is first marked not
// whole in the journal (`held` holds it rewritten), so that a roll-back
// stopped halfway is done again.
bool undo(JournalText& t, const std::vector<int>& fds, int state, const std::string& state_path,
          LockedTemporary& held, std::size_t k) {
  const JournalRecord& r = t.records[k];
  const int dir = fds[r.folder];
  if (dir < 0) return true;  // its folder is gone: nothing to put back there
  struct stat at_name;
  const bool has_name = stat_at(dir, r.name, at_name);
  if (!has_name && errno != ENOENT) return false;
  if (r.change == Change::renamed) {
    if (!has_name || !is_exactly(at_name, r.next)) return true;  // not renamed yet, or changed since
    if (r.backup == Backup::none) return ::unlinkat(dir, r.name.c_str(), 0) == 0 || errno == ENOENT;
    if (r.backup == Backup::link) {
      const std::string name = link_file(t, r);
      // Only the very file that stood there goes back; another entry at
      // the backup's name is not ours to move.
      if (!link_counts(dir, name, r)) return true;
      return ::renameat(dir, name.c_str(), dir, r.name.c_str()) == 0;
    }
    // A copy: a new file with the copy's content and what the file at the
    // name has, renamed over it in one step.
    Fd backup = open_copy(state, copy_file(t.id, k), r);
    if (backup.get() < 0) return false;
    Fd now(::openat(dir, r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
  // Rewritten in place: decided by what the file holds.
  if (!has_name || !S_ISREG(at_name.st_mode) || static_cast<std::uint64_t>(at_name.st_ino) != r.previous.ino)
    return true;  // replaced since: the user's
  Fd file(::openat(dir, r.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened;
  if (file.get() < 0 || ::fstat(file.get(), &opened) != 0) return false;
  if (opened.st_ino != at_name.st_ino) {
    errno = EAGAIN;  // replaced between the look and the open
    return false;
  }
  std::string now;
  if (!content_digest(file.get(), now)) return false;
  if (now == r.old_digest) return true;                 // never changed, or put back already
  if (r.whole && now != r.new_digest) return true;      // the user's edit of the whole file
  Fd backup = open_copy(state, copy_file(t.id, k), r);
  if (backup.get() < 0) return false;
  if (r.whole) {
    t.records[k].whole = false;
    try {
      write_journal_file(state, state_path, t, held);
    } catch (const CommitError& e) {
      errno = e.code().value();
      return false;
    }
  }
  return copy_contents(file.get(), backup.get()) && ::fsync(file.get()) == 0;
}

// Syncs each folder of `fds` once; false (errno set) on an I/O error.
bool sync_all(const std::vector<int>& fds) {
  std::set<int> done;
  for (int fd : fds)
    if (fd >= 0 && done.insert(fd).second && !sync_folder(fd)) return false;
  return true;
}

// The journal `t` (not committed) written whole under its name in the
// state folder (over the earlier text of the same commit), synced, the
// state folder too. Once it bears its name, `held` holds it (locked), also
// when the folder's sync then fails: it is this commit's journal from there on.
void write_journal_file(int state, const std::string& state_path, const JournalText& t, LockedTemporary& held) {
  const std::string name = journal_file(t);
  LockedTemporary copy;
  try {
    copy = LockedTemporary::create(state, name, TempKind::file);
  } catch (const std::system_error& e) {
    throw CommitError(e.code().value(), join(state_path, name), "journal");
  }
  const std::string text = journal_text(t);
  if (!write_all(copy.fd(), text.data(), text.size()) || ::fdatasync(copy.fd()) != 0 ||
      ::renameat(state, copy.name().c_str(), state, name.c_str()) != 0) {
    const int err = errno;
    copy.remove();
    throw CommitError(err, join(state_path, name), "journal");
  }
  copy.moved(state, name);
  held = std::move(copy);
  if (!sync_folder(state)) throw CommitError(errno, join(state_path, name), "journal");
}

// Puts every record of `t` back (undo()) and syncs its folders: the index
// of the first record that could not be put back (errno set), or the
// number of records when all went back.
std::size_t undo_all(JournalText& t, const std::vector<int>& fds, int state, const std::string& state_path,
                     LockedTemporary& held) {
  for (std::size_t k = 0; k < t.records.size(); ++k)
    if (!undo(t, fds, state, state_path, held, k)) return k;
  sync_all(fds);
  return t.records.size();
}

// The end of a commit put in place or put back: its backups go, the
// folders are synced, then its journal and any copy it made goes. False
// (errno set) when the folders could not be synced.
bool end_commit(const JournalText& t, const std::vector<int>& fds, int state) {
  remove_backups(t, fds, state);
  const bool synced = sync_all(fds);
  const int err = errno;
  ::unlinkat(state, journal_file(t).c_str(), 0);
  for (std::size_t k = 0; k < t.records.size(); ++k) ::unlinkat(state, copy_file(t.id, k).c_str(), 0);
  errno = err;
  return synced;
}

// ---- a stopped commit ------------------------------------------------------------------

struct Stopped {
  std::string name;  // the journal's entry in the state folder
  JournalText text;
};

// The journal `name` open as `fd` read into `t`: false unless it is whole,
// well formed and bears the name its text gives.
bool read_journal(int fd, const std::string& name, JournalText& t) {
  std::string text;
  if (!read_whole(fd, text, kJournalMax) || !parse_journal(text, t)) return false;
  t.committed = name.size() > kCommittedSuffix.size() &&
                name.compare(name.size() - kCommittedSuffix.size(), kCommittedSuffix.size(), kCommittedSuffix) == 0;
  return journal_file(t) == name;
}

// Whether the name `n` is that of a journal listing a folder of key `keys`
// (a name proves nothing: the journal itself is read and checked after).
bool names_one_of(std::string_view n, const std::set<std::string>& keys) {
  if (n.substr(0, kPrefix.size()) != kPrefix) return false;
  for (std::size_t at = kPrefix.size(); at + kKeyDigits < n.size() && n[at + kKeyDigits] == '-'; at += kKeyDigits + 1)
    if (keys.count(std::string(n.substr(at, kKeyDigits)))) return true;
  return false;
}

// One listing of the state folder: the journals that parse among those
// whose names carry one of `keys` (a journal of ours is written whole before
// it bears its name; anything else there is left alone), and, when `tidy`,
// the writer's abandoned temporaries there removed on the way. Journals
// of other folders cost no more than their entry.
std::vector<Stopped> read_journals(int state, const std::set<std::string>& keys, bool tidy) {
  std::vector<Stopped> out;
  const std::string key = tidy ? temporary_key() : std::string();
  for_each_name(state, [&](const char* entry) {
    if (!key.empty() && is_own_temporary(entry, key)) remove_if_unlocked(state, entry);
    if (!names_one_of(entry, keys)) return;
    Fd fd(::openat(state, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    Stopped s{entry, {}};
    if (fd.get() >= 0 && read_journal(fd.get(), s.name, s.text)) out.push_back(std::move(s));
  });
  return out;
}

// A folder as the writer reaches it now.
struct Reached {
  int fd = -1;
  std::string path;  // its absolute path now (empty where the writer gave none)
  FolderId id;       // its inode and device; its handle and file system once identified
  bool identified = false;
};

// `fd` (reached as `path`) looked at; false when it cannot be.
bool reach(int fd, std::string path, Reached& r) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  r = Reached();
  r.fd = fd;
  r.path = std::move(path);
  r.id.ino = static_cast<std::uint64_t>(st.st_ino);
  r.id.dev = static_cast<std::uint64_t>(st.st_dev);
  return true;
}

const FolderId& identity(Reached& r) {
  if (!r.identified) {
    FolderId id;
    if (folder_id(r.fd, id)) r.id = std::move(id);
    r.identified = true;
  }
  return r.id;
}

// Whether folder `i` of the journal `t` is the folder `c`: the same inode
// and handle on the same file system (told by f_fsid where the file system
// gives handles and an f_fsid, else by the device number); or, as the
// earlier layout told its folders, the folder of the recorded inode at the
// recorded path, reached without a link.
bool is_folder_of(const JournalText& t, std::size_t i, Reached& c) {
  if (t.folder_ino[i] != c.id.ino) return false;
  if (t.format >= 5) {
    const FolderId& id = identity(c);
    const bool by_fsid = !id.handle.empty() && id.fsid != 0 && t.folder_fsid[i] != 0;
    if (t.folder_handle[i] == id.handle && (by_fsid ? t.folder_fsid[i] == id.fsid : t.folder_dev[i] == id.dev))
      return true;
  }
  Fd at(open_recorded_folder(t.folders[i], t.folder_ino[i]));
  struct stat st;
  return at.get() >= 0 && ::fstat(at.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == c.id.dev &&
         static_cast<std::uint64_t>(st.st_ino) == c.id.ino;
}

// Whether the stopped commit `t` changed one of `files`, whose folders the
// writer reaches as `own[own_of[k]]`.
bool concerns(const JournalText& t, const std::vector<FileAt>& files, std::vector<Reached>& own,
              const std::vector<std::size_t>& own_of) {
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (own_of[k] == SIZE_MAX) continue;
    for (const JournalRecord& r : t.records)
      if (r.name == files[k].name && is_folder_of(t, r.folder, own[own_of[k]])) return true;
  }
  return false;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// The way from the folder recorded as `from` to the one recorded as `to`
// ("../x" and the like), and the path it gives from `now`, where `from`
// is now.
std::pair<std::string, std::string> way_between(const std::string& from, const std::string& to,
                                                const std::string& now) {
  const std::vector<std::string> a = components(from), b = components(to);
  std::vector<std::string> there = components(now);
  std::size_t same = 0;
  while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
  std::string way;
  for (std::size_t k = same; k < a.size(); ++k) {
    way += way.empty() ? ".." : "/..";
    if (!there.empty()) there.pop_back();
  }
  for (std::size_t k = same; k < b.size(); ++k) {
    way += (way.empty() ? "" : "/") + b[k];
    there.push_back(b[k]);
  }
  std::string path;
  for (const std::string& c : there) path += "/" + c;
  return {way.empty() ? "." : way, path.empty() ? "/" : path};
}

// The folders of the stopped commit `t` as the writer reaches them now
// (open, and their paths now; -1 where one is not found, its folder gone):
// each is the writer's folder of `reached` that it is; else the folder at
// its recorded path; else the one that is it at the same place relative to
// a folder found among the writer's (the case folder renamed or moved as a
// whole).
void find_folders(const JournalText& t, std::vector<Reached>& reached, std::vector<Fd>& fds,
                  std::vector<std::string>& paths) {
  const std::size_t n = t.folders.size();
  fds.clear();
  fds.resize(n);
  paths.assign(n, std::string());
  std::vector<bool> writers(n, false);
  for (std::size_t i = 0; i < n; ++i)
    for (Reached& c : reached)
      if (is_folder_of(t, i, c)) {
        fds[i] = Fd(::fcntl(c.fd, F_DUPFD_CLOEXEC, 0));
        paths[i] = c.path.empty() ? t.folders[i] : c.path;
        writers[i] = fds[i].get() >= 0;
        break;
      }
  for (std::size_t i = 0; i < n; ++i) {
    if (fds[i].get() >= 0) continue;
    fds[i] = Fd(open_recorded_folder(t.folders[i], t.folder_ino[i]));
    paths[i] = t.folders[i];
    for (std::size_t j = 0; j < n && fds[i].get() < 0 && t.format >= 5; ++j) {
      if (!writers[j]) continue;
      const auto [way, path] = way_between(t.folders[j], t.folders[i], paths[j]);
      Fd at(open_recorded_folder(way, t.folder_ino[i], fds[j].get()));
      Reached c;
      if (at.get() >= 0 && reach(at.get(), path, c) && is_folder_of(t, i, c)) {
        fds[i] = std::move(at);
        paths[i] = path;
      }
    }
  }
}

// Rolls back (or, past its commit point, ends) the stopped commit `s`,
// whose folders are `fds` (-1 where gone), reached now as `paths`.
void settle(int state, const std::string& state_path, Stopped& s, const std::vector<int>& fds,
            const std::vector<std::string>& paths, LockWait& wait) {
  const std::string path = join(state_path, s.name);
  Fd held(::openat(state, s.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (held.get() < 0) return;  // settled meanwhile
  take_lock(held.get(), wait);  // a writer of this user's still at work is waited for
  if (!still_at(state, s.name, held.get()) || !read_journal(held.get(), s.name, s.text)) return;
  JournalText& t = s.text;
  LockedTemporary rewritten;
  if (!t.committed) {
    const std::size_t k = undo_all(t, fds, state, state_path, rewritten);
    if (k < t.records.size()) {
      const int err = errno;
      const JournalRecord& r = t.records[k];
      const std::string backup =
          r.backup == Backup::copy ? join(state_path, copy_file(t.id, k)) : join(paths[r.folder], r.name);
      throw CommitError(err, backup, "restore",
                        std::string(std::strerror(err)) +
                            "; a stopped write's previous file could not be put back (its journal is " + path + ")");
    }
  }
  end_commit(t, fds, state);
}

// Sorted, distinct folders by device and inode.
struct FolderKey {
  dev_t dev;
  ino_t ino;
  int fd;
};

std::vector<FolderKey> keys_of(const std::vector<int>& folders) {
  std::vector<FolderKey> items;
  for (int fd : folders) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) continue;
    if (std::none_of(items.begin(), items.end(),
                     [&](const FolderKey& i) { return i.dev == st.st_dev && i.ino == st.st_ino; }))
      items.push_back({st.st_dev, st.st_ino, fd});
  }
  std::sort(items.begin(), items.end(),
            [](const FolderKey& a, const FolderKey& b) { return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino; });
  return items;
}

std::vector<Fd> lock_folders(const std::vector<int>& folders, LockWait& wait) {
  std::vector<Fd> locks;
  for (const FolderKey& i : keys_of(folders)) {
    Fd fd(::openat(i.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    take_lock(fd.get(), wait);
    locks.push_back(std::move(fd));
  }
  return locks;
}

}  // namespace

bool sync_folder(int dir_fd) {
  if (::fsync(dir_fd) == 0) return true;
  if (errno == EIO) return false;
  // Opened only as a path (EBADF): opened again for reading where it can be.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool ok = ::fsync(fd) == 0 || errno != EIO;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

bool folder_id(int fd, FolderId& id) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  id = FolderId();
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  id.dev = static_cast<std::uint64_t>(st.st_dev);
  struct statfs fs;
  if (::fstatfs(fd, &fs) == 0) {
    std::uint32_t half[2];
    static_assert(sizeof half == sizeof fs.f_fsid);
    std::memcpy(half, &fs.f_fsid, sizeof half);
    id.fsid = static_cast<std::uint64_t>(half[0]) | static_cast<std::uint64_t>(half[1]) << 32;
  }
  alignas(file_handle) unsigned char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* h = reinterpret_cast<file_handle*>(buf);
  h->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(fd, "", h, &mount_id, AT_EMPTY_PATH) == 0 && h->handle_bytes <= MAX_HANDLE_SZ) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto type = static_cast<std::uint32_t>(h->handle_type);
    for (int shift = 28; shift >= 0; shift -= 4) id.handle.push_back(kHex[(type >> shift) & 0xf]);
    for (unsigned k = 0; k < h->handle_bytes; ++k) {
      id.handle.push_back(kHex[h->f_handle[k] >> 4]);
      id.handle.push_back(kHex[h->f_handle[k] & 0xf]);
    }
  }
  return true;
}

// ---- the journal's text -------------------------------------------------------------------

std::string journal_text(const JournalText& j) {
  std::string t;
  auto field = [&t](std::string_view f) {
    t.append(f);
    t.push_back('\0');
  };
  auto number = [&field](auto v) { field(std::to_string(v)); };
  field(j.format >= 5 ? kMagic : kMagic4);
  field(j.id);
  number(j.folders.size());
  for (std::size_t i = 0; i < j.folders.size(); ++i) {
    field(j.folders[i]);
    number(j.folder_ino[i]);
    if (j.format < 5) continue;
    field(j.folder_handle[i]);
    number(j.folder_fsid[i]);
    number(j.folder_dev[i]);
  }
  number(j.records.size());
  for (const JournalRecord& r : j.records) {
    number(r.folder);
    field(r.name);
    field(r.change == Change::renamed ? "renamed" : "rewritten");
    field(r.backup == Backup::none ? "none" : r.backup == Backup::link ? "link" : "copy");
    for (const FileStamp* s : {&r.previous, &r.next}) {
      number(s->ino);
      number(s->size);
      number(s->mtime_ns);
      number(s->type);
    }
    field(r.old_digest);
    field(r.new_digest);
    field(r.whole ? "whole" : "");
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
  auto unsigned_number = [&](auto& v) {
    std::uint64_t u = 0;
    if (!digits(next(), u) || u > static_cast<std::uint64_t>(std::numeric_limits<std::remove_reference_t<decltype(v)>>::max()))
      ok = false;
    if (ok) v = static_cast<std::remove_reference_t<decltype(v)>>(u);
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
  auto is_digest = [](std::string_view s) {
    return s.empty() || (s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         }));
  };
  const std::string_view magic = next();
  if (magic == kMagic)
    j.format = 5;
  else if (magic == kMagic4)
    j.format = 4;
  else
    return false;
  j.id = std::string(next());
  if (!ok || j.id.size() != 12 || !std::all_of(j.id.begin(), j.id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return false;
  std::size_t n = 0;
  if (!unsigned_number(n) || n == 0 || n > (j.format >= 5 ? kMaxFolders : kMaxFolders4)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view path = next();
    std::uint64_t ino = 0;
    if (!ok || path.empty() || path.front() != '/' || !unsigned_number(ino)) return false;
    j.folders.emplace_back(path);
    j.folder_ino.push_back(ino);
    if (j.format < 5) continue;
    const std::string_view handle = next();
    std::uint64_t fsid = 0, dev = 0;
    if (!ok || !unsigned_number(fsid) || !unsigned_number(dev)) return false;
    // Empty, or its type and bytes as lowercase hex.
    if (!handle.empty() && (handle.size() < 8 || handle.size() > kHandleHexMax || handle.size() % 2 != 0 ||
                            !std::all_of(handle.begin(), handle.end(), [](char c) {
                              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                            })))
      return false;
    j.folder_handle.emplace_back(handle);
    j.folder_fsid.push_back(fsid);
    j.folder_dev.push_back(dev);
  }
  if (!unsigned_number(n) || n > kMaxRecords) return false;
  for (std::size_t i = 0; i < n; ++i) {
    JournalRecord r;
    if (!unsigned_number(r.folder) || r.folder >= j.folders.size()) return false;
    r.name = std::string(next());
    const std::string_view change = next(), backup = next();
    if (!ok || !valid_name(r.name)) return false;
    if (change == "renamed")
      r.change = Change::renamed;
    else if (change == "rewritten")
      r.change = Change::rewritten;
    else
      return false;
    if (backup == "none")
      r.backup = Backup::none;
    else if (backup == "link")
      r.backup = Backup::link;
    else if (backup == "copy")
      r.backup = Backup::copy;
    else
      return false;
    for (FileStamp* s : {&r.previous, &r.next})
      if (!unsigned_number(s->ino) || !unsigned_number(s->size) || !signed_number(s->mtime_ns) ||
          !unsigned_number(s->type))
        return false;
    r.old_digest = std::string(next());
    r.new_digest = std::string(next());
    const std::string_view whole = next();
    if (!ok || !is_digest(r.old_digest) || !is_digest(r.new_digest) || (whole != "whole" && !whole.empty()))
      return false;
    r.whole = whole == "whole";
    // A file rewritten in place always has a copy to go back to.
    if (r.change == Change::rewritten && (r.backup != Backup::copy || r.new_digest.empty())) return false;
    if (r.backup == Backup::copy && r.old_digest.empty()) return false;
    j.records.push_back(std::move(r));
  }
  return next() == kEnd && ok && at == fields.size();
}

// ---- the commit -------------------------------------------------------------------------

void rewrite_with(int file_fd, int from_fd) {
  if (!copy_contents(file_fd, from_fd) || ::fsync(file_fd) != 0) throw_errno(errno, "write");
}

void CommitJournal::write_journal() { write_journal_file(state_.get(), state_path_, text_, journal_); }

CommitJournal CommitJournal::begin(std::vector<CommitFolder> folders, const std::vector<CommitFile>& files) {
  CommitJournal j;
  std::vector<StateRefusal> refused;
  j.state_ = state_folder(j.state_path_, &refused);
  if (j.state_.get() < 0) throw CommitError(errno, j.state_path_, "state", no_state_folder_text(refused));
  const std::string& state_path = j.state_path_;
  j.folders_ = std::move(folders);
  JournalText& t = j.text_;
  t.id = random_hex12();
  // Longer lists would not fit a journal's name.
  if (j.folders_.size() > kMaxFolders) throw CommitError(ENAMETOOLONG, j.folders_.front().path, "journal");
  for (const CommitFolder& f : j.folders_) {
    FolderId id;
    if (!folder_id(f.fd, id)) throw CommitError(errno, f.path, "stat");
    t.folders.push_back(f.absolute.empty() ? "/" : f.absolute);
    t.folder_ino.push_back(id.ino);
    t.folder_handle.push_back(id.handle);
    t.folder_fsid.push_back(id.fsid);
    t.folder_dev.push_back(id.dev);
  }
  // What stands at each name, and the backup it will get: a hard link
  // beside a file that is renamed over, a copy of one rewritten in place.
  for (const CommitFile& f : files) {
    const CommitFolder& dir = j.folders_[f.folder];
    JournalRecord r;
    r.folder = f.folder;
    r.name = f.name;
    r.change = f.change;
    r.new_digest = f.new_digest;
    struct stat st;
    if (f.change == Change::renamed) {
      if (::fstat(f.new_fd, &st) != 0) throw CommitError(errno, join(dir.path, f.name), "stat");
      r.next = stamp_of(st);
    }
    if (stat_at(dir.fd, f.name, st)) {
      if (S_ISDIR(st.st_mode)) throw CommitError(EISDIR, join(dir.path, f.name), "refused");
      if (f.change == Change::rewritten && !S_ISREG(st.st_mode)) throw CommitError(EINVAL, join(dir.path, f.name), "rewrite");
      r.previous = stamp_of(st);
      r.backup = f.change == Change::renamed ? Backup::link : Backup::copy;
    } else if (errno != ENOENT || f.change == Change::rewritten) {
      throw CommitError(errno, join(dir.path, f.name), "stat");
    }
    t.records.push_back(std::move(r));
  }
  // 1. The copies, as locked temporaries of the state folder (removed as
  // abandoned if the writer stops before they bear their names), so that
  // the journal knows their digests.
  std::vector<LockedTemporary> copies(t.records.size());
  try {
    j.back_up(copies);
  } catch (...) {
    for (LockedTemporary& c : copies) c.remove();  // those not named yet
    throw;
  }
  return j;
}

void CommitJournal::back_up(std::vector<LockedTemporary>& copies) {
  JournalText& t = text_;
  for (std::size_t k = 0; k < t.records.size(); ++k)
    if (t.records[k].backup == Backup::copy) copies[k] = make_copy(k);
  // 2. The journal, before any backup bears its name: every backup is one
  // it lists.
  write_journal();
  // 3. The backups; the destructor rolls back on a failure (nothing is
  // changed yet). A link refused (no hard links here, a neighbour's entry
  // at the name) makes that backup a copy, and the journal says so.
  bool relisted = false, named_copy = false;
  for (std::size_t k = 0; k < t.records.size(); ++k) {
    JournalRecord& r = t.records[k];
    const CommitFolder& dir = folders_[r.folder];
    if (r.backup == Backup::link) {
      if (::linkat(dir.fd, r.name.c_str(), dir.fd, link_file(t, r).c_str(), 0) == 0) continue;
      if (!link_refused(errno)) throw CommitError(errno, join(dir.path, r.name), "link");
      copies[k] = make_copy(k);
      r.backup = Backup::copy;
      relisted = true;
    }
    if (r.backup != Backup::copy) continue;
    const std::string name = copy_file(t.id, k);
    if (::renameat(state_.get(), copies[k].name().c_str(), state_.get(), name.c_str()) != 0)
      throw CommitError(errno, join(state_path_, name), "backup");
    copies[k].forget();
    named_copy = true;
  }
  // Journal and backups on the disk before any file is changed (the
  // journal's first text already is).
  if (relisted) write_journal();
  else if (named_copy && !sync_folder(state_.get())) throw CommitError(errno, state_path_, "fsync");
  std::vector<int> fds;
  for (const CommitFolder& f : folders_) fds.push_back(f.fd);
  if (!sync_all(fds)) throw CommitError(errno, folders_.front().path, "fsync");
}

LockedTemporary CommitJournal::make_copy(std::size_t k) {
  JournalRecord& r = text_.records[k];
  const CommitFolder& dir = folders_[r.folder];
  Fd from(::openat(dir.fd, r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (from.get() < 0 || ::fstat(from.get(), &st) != 0) throw CommitError(errno, join(dir.path, r.name), "open");
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != r.previous.ino)
    throw CommitError(EPERM, join(dir.path, r.name), "backup");
  LockedTemporary copy;
  try {
    copy = LockedTemporary::create(state_.get(), copy_file(text_.id, k), TempKind::file);
  } catch (const std::system_error& e) {
    throw CommitError(e.code().value(), join(state_path_, copy_file(text_.id, k)), "backup");
  }
  if (!copy_contents(copy.fd(), from.get(), &r.old_digest) || ::fdatasync(copy.fd()) != 0) {
    const int err = errno;
    copy.remove();
    throw CommitError(err, join(state_path_, copy_file(text_.id, k)), "backup");
  }
  return copy;
}

CommitJournal::CommitJournal(CommitJournal&& other) noexcept
    : folders_(std::move(other.folders_)),
      state_(std::move(other.state_)),
      state_path_(std::move(other.state_path_)),
      text_(std::move(other.text_)),
      journal_(std::move(other.journal_)) {}

CommitJournal& CommitJournal::operator=(CommitJournal&& other) noexcept {
  if (this != &other) {
    if (active()) {
      try {
        roll_back();
      } catch (...) {
      }
    }
    folders_ = std::move(other.folders_);
    state_ = std::move(other.state_);
    state_path_ = std::move(other.state_path_);
    text_ = std::move(other.text_);
    journal_ = std::move(other.journal_);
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

void CommitJournal::rewritten(std::size_t k) {
  text_.records[k].whole = true;
  write_journal();
}

void CommitJournal::commit_point() {
  std::vector<int> fds;
  for (const CommitFolder& f : folders_) fds.push_back(f.fd);
  // The new names on the disk before the commit point.
  if (!sync_all(fds)) throw CommitError(errno, folders_.front().path, "fsync");
  // The commit point: the journal renamed as committed, on the disk.
  const std::string begun = journal_file(text_);
  text_.committed = true;
  const std::string done = journal_file(text_);
  if (::renameat(state_.get(), begun.c_str(), state_.get(), done.c_str()) != 0) {
    text_.committed = false;
    throw CommitError(errno, join(state_path_, begun), "journal");
  }
  journal_.moved(state_.get(), done);
  if (!sync_folder(state_.get())) {
    // It may be on the disk as committed or not: it says begun again
    // before anything is put back, where it still can.
    const int err = errno;
    if (::renameat(state_.get(), done.c_str(), state_.get(), begun.c_str()) == 0) {
      journal_.moved(state_.get(), begun);
      text_.committed = false;
    }
    throw CommitError(err, join(state_path_, done), "journal");
  }
}

void CommitJournal::finish() {
  if (!active()) return;
  try {
    commit_point();
  } catch (const CommitError&) {
    roll_back();
    throw;
  }
  std::vector<int> fds;
  for (const CommitFolder& f : folders_) fds.push_back(f.fd);
  const bool synced = end_commit(text_, fds, state_.get());
  const int err = errno;
  journal_.close();
  if (!synced) throw CommitError(err, folders_.front().path, "fsync");
}

void CommitJournal::roll_back() {
  if (!active()) return;
  std::vector<int> fds;
  for (const CommitFolder& f : folders_) fds.push_back(f.fd);
  const std::size_t k = undo_all(text_, fds, state_.get(), state_path_, journal_);
  if (k < text_.records.size()) {
    const int err = errno;
    const JournalRecord& r = text_.records[k];
    const std::string failed = r.backup == Backup::link ? join(folders_[r.folder].path, link_file(text_, r))
                                                        : join(folders_[r.folder].path, r.name);
    // Kept for the next writer: closing the journal gives up its lock.
    journal_.close();
    throw CommitError(err, failed, "restore");
  }
  end_commit(text_, fds, state_.get());
  journal_.close();
}

// ---- the writers' side ----------------------------------------------------------------

std::vector<Fd> lock_and_recover(const std::vector<int>& folders, const std::vector<FileAt>& files, LockWait& wait) {
  std::string state_path;
  Fd state = files.empty() ? Fd() : state_folder(state_path);
  if (state.get() < 0) return lock_folders(folders, wait);  // no journal of this user's can be anywhere
  // The writer's folders as it reaches them now, and the keys of the
  // journals that may list the files' folders: what each is, and its path
  // (as journals of the earlier layout were named, too).
  std::vector<Reached> own;
  std::vector<std::size_t> own_of(files.size(), SIZE_MAX);
  std::set<std::string> keys;
  auto own_index = [&own](const Reached& r) {
    for (std::size_t i = 0; i < own.size(); ++i)
      if (own[i].id.ino == r.id.ino && own[i].id.dev == r.id.dev) return i;
    return SIZE_MAX;
  };
  for (std::size_t k = 0; k < files.size(); ++k) {
    Reached r;
    if (!reach(files[k].dir_fd, files[k].folder, r)) continue;
    keys.insert(path_key(files[k].folder, r.id.ino));
    own_of[k] = own_index(r);
    if (own_of[k] != SIZE_MAX) continue;
    keys.insert(id_key(identity(r).handle, r.id.ino));
    own_of[k] = own.size();
    own.push_back(std::move(r));
  }
  for (int fd : folders) {
    Reached r;
    if (reach(fd, std::string(), r) && own_index(r) == SIZE_MAX) own.push_back(std::move(r));
  }
  std::vector<Fd> extra;  // folders of stopped commits beside the writer's own
  std::vector<Reached> also = own;  // the writer's folders and those
  for (int round = 0;; ++round) {
    std::vector<int> all = folders;
    for (const Fd& f : extra) all.push_back(f.get());
    std::vector<Fd> locks = lock_folders(all, wait);
    std::vector<FolderKey> held = keys_of(all);
    bool missing = false;
    std::vector<Stopped> stopped = read_journals(state.get(), keys, round == 0);
    std::vector<std::vector<Fd>> opened(stopped.size());
    std::vector<std::vector<std::string>> paths(stopped.size());
    for (std::size_t s = 0; s < stopped.size(); ++s) {
      if (!concerns(stopped[s].text, files, own, own_of)) continue;
      find_folders(stopped[s].text, also, opened[s], paths[s]);
      for (std::size_t i = 0; i < opened[s].size(); ++i) {
        const Fd& fd = opened[s][i];
        struct stat st;
        if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 &&
            std::none_of(held.begin(), held.end(),
                         [&](const FolderKey& k) { return k.dev == st.st_dev && k.ino == st.st_ino; })) {
          missing = true;
          extra.emplace_back(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
          Reached r;
          if (reach(extra.back().get(), paths[s][i], r)) also.push_back(std::move(r));
        }
      }
    }
    // A folder of a stopped commit that is not locked yet: all the locks
    // again, in their one order.
    if (missing && round < kLockRounds) continue;
    for (std::size_t s = 0; s < stopped.size(); ++s) {
      if (opened[s].empty()) continue;
      std::vector<int> fds;
      for (const Fd& f : opened[s]) fds.push_back(f.get());
      settle(state.get(), state_path, stopped[s], fds, paths[s], wait);
    }
    return locks;
  }
}

}  // namespace vx
