#include "commit_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "content_digest.h"
#include "errors.h"
#include "file_attributes.h"
#include "held_signals.h"
#include "locked_temporary.h"
#include "own_entry.h"
#include "torn_write.h"

namespace vx {
namespace {

constexpr std::string_view kMagic = "vorlix commit journal 6";
constexpr std::string_view kEnd = "end";
// A journal larger than this is nothing this module wrote.
constexpr std::size_t kJournalMax = 1 << 20;
constexpr std::size_t kMaxFolders = 64, kMaxRecords = 256;
// Content goes out in pieces of this size, a pending stop checked between.
constexpr std::size_t kPiece = std::size_t{4} << 20;

// A hard link a file system or a folder refuses: a copy does instead.
bool link_refused(int err) {
  return err == EPERM || err == EMLINK || err == EXDEV || err == EOPNOTSUPP || err == EACCES || err == EEXIST;
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::uint32_t>(st.st_mode & S_IFMT)};
}

std::string journal_name(const std::string& id, std::size_t k) {
  return ".vorlix-" + id + "-" + std::to_string(k) + ".journal";
}

std::string backup_name(const std::string& name, const std::string& id) {
  return temporary_name(name, id, TempKind::backup);
}

bool valid_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos && n.size() <= 255;
}

// An exclusive flock on `fd`, waited for through `wait`: without end where
// `limit_seconds` < 0, else that long (then false, errno EBUSY). A file
// system that keeps no locks goes without.
bool take_lock(int fd, LockWait& wait, double limit_seconds = -1) {
  timespec start, now;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return true;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (limit_seconds >= 0 &&
        double(now.tv_sec - start.tv_sec) + 1e-9 * double(now.tv_nsec - start.tv_nsec) >= limit_seconds) {
      errno = EBUSY;
      return false;
    }
    const timespec pause{0, 20 * 1000 * 1000};
    wait.begin();
    const int r = limit_seconds < 0 ? ::flock(fd, LOCK_EX) : ::nanosleep(&pause, nullptr);
    wait.end();
    if (r != 0 || limit_seconds >= 0) wait.interrupted();
  }
}

// The regular file `name` of `dir` (no link followed) read whole, while its
// digest is `digest`; false otherwise.
bool read_checked(int dir, const std::string& name, const std::string& digest, std::string& out) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
         read_whole(fd.get(), out, std::numeric_limits<std::size_t>::max()) && content_digest(out) == digest;
}

// Record `r` of `t` put back in the folder `dir`; false (errno set) where it could not be.
bool put_back(const JournalText& t, const JournalRecord& r, int dir) {
  const std::string backup = backup_name(r.name, t.id);
  if (r.change == Change::renamed && r.backup != Backup::copy)
    return put_back_renamed(dir, r.name, r.next, r.backup == Backup::link ? backup : std::string(), r.previous);
  struct stat st;
  if (::fstatat(dir, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  std::string old;
  if (r.change == Change::renamed)  // a copy: hard links were refused
    return !is_exactly(st, r.next) || !read_checked(dir, backup, r.old_digest, old) || put_back_copy(dir, r.name, old);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != r.previous.ino) return true;  // replaced since
  if (!read_checked(dir, backup, r.old_digest, old)) return true;  // no backup of ours to put back
  std::string next;
  // Without the new content, only a cut of the old one is told apart.
  if (!read_checked(dir, r.new_copy, r.new_digest, next)) next = old;
  Fd file(::openat(dir, r.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened;
  if (file.get() < 0 || ::fstat(file.get(), &opened) != 0) return false;
  if (opened.st_ino != st.st_ino) return true;
  return put_back_in_place(file.get(), old, next);
}

// The backups of the records of folder `k` that are there and are ours,
// removed. `made_here`: the commit that made them removes them, so its
// copies count as ours even on a disk that shows them as another owner's.
void remove_backups(const JournalText& t, int dir, std::size_t k, bool made_here = false) {
  struct stat folder;
  if (::fstat(dir, &folder) != 0) return;
  for (const JournalRecord& r : t.records) {
    if (r.backup == Backup::none || r.folder != k) continue;
    const std::string name = backup_name(r.name, t.id);
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link: the very entry that stood at the name (a symbolic link that a
    // write replaced, too); a copy: a file of ours.
    if (r.backup == Backup::link ? static_cast<std::uint64_t>(st.st_ino) == r.previous.ino &&
                                       (st.st_mode & S_IFMT) == r.previous.type
                                 : S_ISREG(st.st_mode) && (made_here || writers_own(st, folder)))
      ::unlinkat(dir, name.c_str(), 0);
  }
}

bool flush_state(int fd, bool committed) {
  const char state = committed ? 'c' : 'p';
  return ::pwrite(fd, &state, 1, kStateOffset) == 1 && ::fdatasync(fd) == 0;
}

// A new journal entry `name` in `dir` with the text `text`, locked,
// written whole and flushed; -1 (errno set) on failure, nothing left.
int write_journal(int dir, const std::string& name, const std::string& text) {
  Fd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return -1;
  ::flock(fd.get(), LOCK_EX | LOCK_NB);
  LockWait none;
  if (const int err = write_in_place(fd.get(), Content{text}, 0, none, {})) {
    ::unlinkat(dir, name.c_str(), 0);
    errno = err;
    return -1;
  }
  return fd.release();
}

struct LinkRefused {};

}  // namespace

bool is_exactly(const struct stat& st, const FileStamp& f) {
  const FileStamp s = stamp_of(st);
  return s.ino == f.ino && s.type == f.type && s.size == f.size && s.mtime_ns == f.mtime_ns;
}

bool read_whole(int fd, std::string& out, std::size_t limit) {
  out.clear();
  char buf[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t r = ::pread(fd, buf, sizeof buf, at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    out.append(buf, static_cast<std::size_t>(r));
    at += r;
    if (out.size() > limit) {
      errno = EFBIG;
      return false;
    }
  }
}

bool sync_folder(int dir_fd) {
  if (::fsync(dir_fd) == 0) return true;
  if (errno == EIO) return false;
  // Opened only as a path (EBADF): opened again for reading where it can be.
  Fd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() < 0 || ::fsync(fd.get()) == 0 || errno != EIO;
}

int write_pieces(int fd, std::string_view data, off_t at, LockWait& wait, const std::function<void()>& between) {
  for (std::size_t done = 0; done < data.size();) {
    if (done > 0 && between) between();
    const std::size_t want = std::min(kPiece, data.size() - done);
    wait.begin();
    const ssize_t n = at < 0 ? ::write(fd, data.data() + done, want)
                             : ::pwrite(fd, data.data() + done, want, at + static_cast<off_t>(done));
    const int err = errno;
    // The piece starts on its way to the disk now, so that the flush before
    // the commit has little left to wait for.
    if (n > 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    wait.end();
    if (n < 0 && err == EINTR) {  // a signal came while the write waited
      if (between) between();
      continue;
    }
    if (n <= 0) return n < 0 ? err : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int write_in_place(int fd, const Content& text, std::size_t pad_to, LockWait& wait,
                   const std::function<void()>& between) {
  const std::size_t n = text.fd >= 0 ? text.size : text.bytes.size();
  if (text.fd < 0) {
    if (const int err = write_pieces(fd, text.bytes, 0, wait, between)) return err;
  } else {
    std::string buf(kPiece, '\0');
    for (std::size_t at = 0; at < n;) {
      if (at > 0 && between) between();
      const ssize_t r = ::pread(text.fd, buf.data(), std::min(buf.size(), n - at), static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return r < 0 ? errno : EIO;
      if (const int err = write_pieces(fd, std::string_view(buf.data(), static_cast<std::size_t>(r)),
                                       static_cast<off_t>(at), wait, between))
        return err;
      at += static_cast<std::size_t>(r);
    }
  }
  // Padded where it is shorter: a reader meanwhile sees blank lines, and a
  // stop leaves what torn_write.h tells from a save.
  if (pad_to > n) {
    const std::string pad = padded_to("", std::min(pad_to - n, kPiece));
    for (std::size_t at = n; at < pad_to; at += pad.size())
      if (const int err = write_pieces(fd, std::string_view(pad).substr(0, std::min(pad.size(), pad_to - at)),
                                       static_cast<off_t>(at), wait, {}))
        return err;
  }
  wait.begin();
  int err = 0;
  if (::fdatasync(fd) != 0 && errno != EINVAL) err = errno;
  if (err == 0 && ::ftruncate(fd, static_cast<off_t>(n)) != 0) err = errno;
  if (err == 0 && ::fdatasync(fd) != 0 && errno != EINVAL) err = errno;
  wait.end();
  return err;
}

bool put_back_renamed(int dir_fd, const std::string& name, const FileStamp& next, const std::string& backup,
                      const FileStamp& previous) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!is_exactly(st, next)) return true;  // not renamed yet, or the user's since
  if (backup.empty()) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT;
  // Only the very file that stood there goes back.
  struct stat b;
  if (::fstatat(dir_fd, backup.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0 || !is_exactly(b, previous)) return true;
  return ::renameat(dir_fd, backup.c_str(), dir_fd, name.c_str()) == 0;
}

bool put_back_copy(int dir_fd, const std::string& name, std::string_view old) {
  Fd now(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (now.get() < 0) return false;
  LockedTemporary back;
  try {
    back = LockedTemporary::create(dir_fd, name);
    LockWait none;
    if (const int err = write_in_place(back.fd(), Content{old}, 0, none, {})) throw_errno(err, "write");
    carry_attributes(now.get(), back.fd());
    if (::renameat(dir_fd, back.name().c_str(), dir_fd, name.c_str()) != 0) throw_errno(errno, "rename");
  } catch (const std::system_error& e) {
    back.remove();
    errno = e.code().value();
    return false;
  }
  back.forget();
  return true;
}

bool put_back_in_place(int file_fd, std::string_view old, std::string_view next) {
  std::string now;
  if (!read_whole(file_fd, now, std::numeric_limits<std::size_t>::max())) return false;
  if (now == old || !left_by_write(now, old, next)) return true;  // never changed, or a later save
  HeldSignals hold;
  LockWait none;
  const int err = write_in_place(file_fd, Content{old}, 0, none, {});
  errno = err;
  return err == 0;
}

// ---- the journal's text ---------------------------------------------------

std::string journal_text(const JournalText& j) {
  std::string t;
  auto field = [&t](std::string_view f) {
    t.append(f);
    t.push_back('\0');
  };
  auto number = [&field](auto v) { field(std::to_string(v)); };
  field(kMagic);
  field(j.committed ? "c" : "p");
  field(j.id);
  number(j.folders);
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
    field(r.new_copy);
    field(r.new_digest);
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
    if (at < fields.size()) return fields[at++];
    ok = false;
    return {};
  };
  // Decimal, whole, in range of `v` (a sign only where `v` is signed).
  auto number = [&](auto& v) {
    const std::string_view s = next();
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ok = ok && !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  auto digest = [](std::string_view s) { return s.empty() || is_hex(s, 32); };
  const std::string_view state = (next(), next());
  if (!ok || fields[0] != kMagic || (state != "c" && state != "p")) return false;
  j.committed = state == "c";
  j.id = std::string(next());
  std::size_t n = 0;
  if (!ok || !is_hex(j.id, 12) || !number(j.folders) || j.folders == 0 || j.folders > kMaxFolders ||
      !number(n) || n > kMaxRecords)
    return false;
  for (std::size_t i = 0; i < n; ++i) {
    JournalRecord r;
    if (!number(r.folder) || r.folder >= j.folders) return false;
    r.name = std::string(next());
    const std::string_view change = next(), backup = next();
    r.change = change == "rewritten" ? Change::rewritten : Change::renamed;
    r.backup = backup == "copy" ? Backup::copy : backup == "link" ? Backup::link : Backup::none;
    if (!ok || !valid_name(r.name) || (change != "renamed" && change != "rewritten") ||
        (backup != "none" && backup != "link" && backup != "copy"))
      return false;
    for (FileStamp* s : {&r.previous, &r.next})
      if (!number(s->ino) || !number(s->size) || !number(s->mtime_ns) || !number(s->type)) return false;
    r.old_digest = std::string(next());
    r.new_copy = std::string(next());
    r.new_digest = std::string(next());
    if (!ok || !digest(r.old_digest) || !digest(r.new_digest)) return false;
    // A file written in place always has a copy to go back to and its new
    // content beside it; a copy always its digest.
    if (r.change == Change::rewritten &&
        (r.backup != Backup::copy || !valid_name(r.new_copy) || r.new_digest.empty()))
      return false;
    if ((r.backup == Backup::copy) == r.old_digest.empty()) return false;
    j.records.push_back(std::move(r));
  }
  return next() == kEnd && ok && at == fields.size();
}

// ---- the commit -----------------------------------------------------------

CommitJournal CommitJournal::begin(std::vector<CommitFolder> folders, const std::vector<CommitFile>& files) {
  CommitJournal j;
  j.folders_ = std::move(folders);
  try {
    j.make(files, true);
  } catch (const LinkRefused&) {
    j.roll_back();  // nothing changed yet: the backups and the journal go
    j.make(files, false);
  }
  return j;
}

void CommitJournal::make(const std::vector<CommitFile>& files, bool links) {
  JournalText& t = text_;
  t = JournalText();
  t.id = random_hex12();
  t.folders = folders_.size();
  if (t.folders > kMaxFolders || files.size() > kMaxRecords) throw FileError(E2BIG, folders_.front().path);
  auto failed = [&](std::size_t k, int err) {
    return FileError(err, join(folders_[files[k].folder].path, files[k].name), k);
  };
  for (std::size_t k = 0; k < files.size(); ++k) {
    const CommitFile& f = files[k];
    const CommitFolder& dir = folders_[f.folder];
    JournalRecord r{.folder = f.folder, .name = f.name, .change = f.change, .new_copy = f.new_copy};
    struct stat st;
    if (::fstat(f.new_fd, &st) != 0) throw failed(k, errno);
    r.next = stamp_of(st);
    if (f.change == Change::rewritten && !content_digest(f.new_fd, r.new_digest)) throw failed(k, errno);
    if (::fstatat(dir.fd, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) throw failed(k, EISDIR);
      if (f.change == Change::rewritten && !S_ISREG(st.st_mode)) throw failed(k, EINVAL);
      r.previous = stamp_of(st);
      r.backup = f.change == Change::renamed && links ? Backup::link : Backup::copy;
    } else if (errno != ENOENT || f.change == Change::rewritten) {
      throw failed(k, errno);
    }
    t.records.push_back(std::move(r));
  }
  // The copies first, as temporaries (abandoned ones go with the next
  // write), so that the journal knows their digests.
  std::vector<LockedTemporary> copies(t.records.size());
  try {
    for (std::size_t k = 0; k < t.records.size(); ++k) {
      JournalRecord& r = t.records[k];
      if (r.backup != Backup::copy) continue;
      const CommitFolder& dir = folders_[r.folder];
      Fd from(::openat(dir.fd, r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st;
      if (from.get() < 0 || ::fstat(from.get(), &st) != 0) throw failed(k, errno);
      if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != r.previous.ino) throw failed(k, EAGAIN);
      try {
        copies[k] = LockedTemporary::create(dir.fd, r.name);
      } catch (const std::system_error& e) {
        throw failed(k, e.code().value());
      }
      LockWait none;
      if (const int err = write_in_place(copies[k].fd(), Content{{}, from.get(), std::size_t(st.st_size)}, 0, none, {}))
        throw FileError(err, join(dir.path, copies[k].name()));
      if (!content_digest(copies[k].fd(), r.old_digest)) throw FileError(errno, join(dir.path, copies[k].name()));
    }
    // The journal, whole and on the disk before any backup bears its name:
    // every backup is one it lists.
    const std::string text = journal_text(t);
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      const std::string name = journal_name(t.id, i);
      int fd = -1;
      if (i > 0 && ::linkat(folders_[0].fd, journal_name(t.id, 0).c_str(), folders_[i].fd, name.c_str(), 0) == 0)
        fd = ::openat(folders_[i].fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      else if (i == 0 || link_refused(errno))
        fd = write_journal(folders_[i].fd, name, text);
      if (fd < 0) throw FileError(errno, join(folders_[i].path, name));
      links_.emplace_back(fd);
    }
    for (std::size_t k = 0; k < t.records.size(); ++k) {
      const JournalRecord& r = t.records[k];
      const CommitFolder& dir = folders_[r.folder];
      const std::string name = backup_name(r.name, t.id);
      if (r.backup == Backup::link && ::linkat(dir.fd, r.name.c_str(), dir.fd, name.c_str(), 0) != 0) {
        if (link_refused(errno)) throw LinkRefused{};
        throw failed(k, errno);
      }
      if (r.backup == Backup::copy) {
        if (::renameat(dir.fd, copies[k].name().c_str(), dir.fd, name.c_str()) != 0) throw failed(k, errno);
        copies[k].forget();
      }
    }
    for (const CommitFolder& f : folders_)
      if (!sync_folder(f.fd)) throw FileError(errno, f.path);
  } catch (...) {
    for (LockedTemporary& c : copies) c.remove();
    throw;  // the destructor rolls back what was made
  }
}

CommitJournal::~CommitJournal() {
  try {
    roll_back();
  } catch (...) {
    // The journal and the backups stay for the next writer.
  }
}

void CommitJournal::commit_point() {
  // The new names on the disk before the commit point.
  for (const CommitFolder& f : folders_)
    if (!sync_folder(f.fd)) throw FileError(errno, f.path);
  // Folder 0 first: where the folders hold copies of their own, a stop in
  // between leaves the others pending. A link of folder 0's is flipped with it.
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (i > 0 && still_at(folders_[i].fd, journal_name(text_.id, i), links_[0].get())) continue;
    if (!flush_state(links_[i].get(), true)) {
      const int err = errno;
      for (const Fd& l : links_) flush_state(l.get(), false);
      throw FileError(err, join(folders_[i].path, journal_name(text_.id, i)));
    }
  }
  text_.committed = true;
}

void CommitJournal::finish() {
  try {
    commit_point();
  } catch (const FileError&) {
    roll_back();
    throw;
  }
  end();
}

void CommitJournal::end() {
  for (std::size_t i = 0; i < folders_.size(); ++i) remove_backups(text_, folders_[i].fd, i, true);
  for (std::size_t i = 0; i < links_.size(); ++i) {
    const std::string name = journal_name(text_.id, i);
    if (still_at(folders_[i].fd, name, links_[i].get())) ::unlinkat(folders_[i].fd, name.c_str(), 0);
  }
  links_.clear();
  for (const CommitFolder& f : folders_) sync_folder(f.fd);
}

void CommitJournal::roll_back() {
  if (!active()) return;
  if (!text_.committed) {
    for (const JournalRecord& r : text_.records) {
      if (put_back(text_, r, folders_[r.folder].fd)) continue;
      const int err = errno;
      links_.clear();  // kept for the next writer
      const std::string backup = join(folders_[r.folder].path, backup_name(r.name, text_.id));
      throw FileError(err, backup, FileError::kNoFile,
                      std::string(std::strerror(err)) + "; the previous content is kept whole in the backup");
    }
    for (const CommitFolder& f : folders_) sync_folder(f.fd);
  }
  end();
}

// ---- the writers' side ----------------------------------------------------

void settle_folder(int dir_fd, const std::string& path, LockWait& wait) {
  struct stat folder;
  if (::fstat(dir_fd, &folder) != 0) return;
  std::vector<std::string> journals;
  for_each_name(dir_fd, [&](const char* entry) {
    const std::string_view e(entry), tail = ".journal";
    if (e.size() >= 22 + tail.size() && e.substr(0, 8) == ".vorlix-" && is_hex(e.substr(8, 12), 12) && e[20] == '-' &&
        e.substr(e.size() - tail.size()) == tail)
      journals.emplace_back(e);
  });
  for (const std::string& name : journals) {
    Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !writers_own(st, folder)) continue;
    take_lock(fd.get(), wait);  // a writer still at work is waited for
    std::string text;
    JournalText t;
    if (!still_at(dir_fd, name, fd.get()) || !read_whole(fd.get(), text, kJournalMax)) continue;
    if (!parse_journal(text, t)) {
      ::unlinkat(dir_fd, name.c_str(), 0);  // cut short: no backup was made after it
      continue;
    }
    std::size_t k = 0;
    while (k < t.folders && journal_name(t.id, k) != name) ++k;
    if (k == t.folders) continue;  // not what its name says: a foreign entry
    if (!t.committed)
      for (const JournalRecord& r : t.records) {
        if (r.folder != k || put_back(t, r, dir_fd)) continue;
        const int err = errno;
        throw FileError(err, join(path, r.backup == Backup::none ? r.name : backup_name(r.name, t.id)),
                        FileError::kNoFile,
                        std::string(std::strerror(err)) + "; a stopped write's previous file could not be put back "
                                                          "(its journal is " + join(path, name) + ")");
      }
    sync_folder(dir_fd);
    remove_backups(t, dir_fd, k);
    if (still_at(dir_fd, name, fd.get())) ::unlinkat(dir_fd, name.c_str(), 0);
    sync_folder(dir_fd);
  }
  remove_abandoned_temporaries(dir_fd);
}

std::vector<Fd> lock_folders(const std::vector<int>& fds, const std::vector<std::string>& paths, LockWait& wait,
                             double limit_seconds, bool settle) {
  std::vector<std::pair<struct stat, std::size_t>> items;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    struct stat st;
    if (fds[i] >= 0 && ::fstat(fds[i], &st) == 0) items.emplace_back(st, i);
  }
  auto key = [](const auto& x) { return std::pair(x.first.st_dev, x.first.st_ino); };
  std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  std::vector<Fd> locks;
  std::vector<const std::string*> named;
  for (std::size_t n = 0; n < items.size(); ++n) {
    if (n > 0 && key(items[n]) == key(items[n - 1])) continue;  // one folder named twice
    const std::string& path = paths[items[n].second];
    Fd fd(::openat(fds[items[n].second], ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    if (!take_lock(fd.get(), wait, limit_seconds)) {
      char waited[32];
      std::snprintf(waited, sizeof waited, "%g", limit_seconds);
      throw FileError(EBUSY, path, FileError::kNoFile,
                      "another program held the writers' lock on " + path + " for " + waited + " s");
    }
    locks.push_back(std::move(fd));
    named.push_back(&path);
  }
  for (std::size_t n = 0; settle && n < locks.size(); ++n) settle_folder(locks[n].get(), *named[n], wait);
  return locks;
}

}  // namespace vx
