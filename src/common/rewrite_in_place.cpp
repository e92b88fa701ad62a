#include "rewrite_in_place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "commit_journal.h"
#include "content_digest.h"
#include "earlier_release.h"
#include "errors.h"
#include "file_attributes.h"
#include "held_signals.h"
#include "locked_temporary.h"
#include "own_entry.h"
#include "torn_write.h"
#include "unique_fd.h"

namespace vx {

void RewriteHost::pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

namespace {

constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
// Seconds a call waits for its turn, or for a program writing the file.
constexpr double kWait = 20.0;
// Readings of a file that is saved again and again while it is rewritten.
constexpr int kLooks = 8;

// An OSError naming the file the caller gave.
[[noreturn]] void fail(int err, std::string text = {}) { throw FileError(err, {}, 0, std::move(text)); }

// The whole of `fd` into `out`; false where it holds more than `limit`.
bool read_all(int fd, std::size_t limit, std::string& out) {
  if (read_whole(fd, out, limit)) return true;
  if (errno != EFBIG) fail(errno);
  return false;
}

// `data` over the whole of `fd` (write_in_place); 0 or the errno.
int write_over(int fd, std::string_view data, std::size_t pad_to = 0) {
  LockWait none;
  return write_in_place(fd, Content{data}, pad_to, none, {});
}

// The hidden entry `entry` of the folder open, when it is a regular file
// that counts as the writer's own (own_entry.h); else an invalid Fd.
Fd open_own(int dir_fd, const struct stat& folder, const std::string& entry) {
  Fd fd(::openat(dir_fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !writers_own(st, folder)) return Fd();
  return fd;
}

// A wait of the call (for its turn, or for a program writing the file):
// pauses of the host's, longer and longer, until `kWait` seconds are up.
struct Wait {
  RewriteHost& host;
  std::chrono::steady_clock::time_point end{};
  double step = 0.001;
  // False once the time is up.
  bool pause() {
    const auto now = std::chrono::steady_clock::now();
    if (end == decltype(end){}) end = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(kWait));
    if (now >= end) return false;
    host.pause(step);
    step = std::min(step * 2, 0.02);
    return true;
  }
};

// The record of a rewrite in flight: the file's inode, then the old and the
// new text, told by their sizes and digests.
std::string record_of(ino_t ino, std::string_view old, std::string_view next) {
  char head[160];
  std::snprintf(head, sizeof head, "vorlix rewrite\n%llu %zu %zu %s %s\n", static_cast<unsigned long long>(ino),
                old.size(), next.size(), content_digest(old).c_str(), content_digest(next).c_str());
  return std::string(head) + std::string(old) + std::string(next);
}

// The texts of a whole record of the file `ino`; false for anything else.
bool parse_record(const std::string& raw, ino_t ino, std::string& old, std::string& next) {
  constexpr std::string_view kHead = "vorlix rewrite\n";
  const std::size_t end = raw.find('\n', kHead.size());  // of the second line: the texts follow it
  unsigned long long at_ino = 0;
  std::size_t old_size = 0, new_size = 0;
  char old_digest[33], new_digest[33];
  if (raw.compare(0, kHead.size(), kHead) != 0 || end == std::string::npos ||
      std::sscanf(raw.c_str() + kHead.size(), "%llu %zu %zu %32s %32s", &at_ino, &old_size, &new_size, old_digest,
                  new_digest) != 5 ||
      at_ino != static_cast<unsigned long long>(ino) || raw.size() - end - 1 != old_size + new_size)
    return false;
  old = raw.substr(end + 1, old_size);
  next = raw.substr(end + 1 + old_size);
  return content_digest(old) == old_digest && content_digest(next) == new_digest;
}

// A temporary removed when the scope ends, however it ends.
struct Dropped {
  LockedTemporary& t;
  ~Dropped() { t.remove(); }
};

struct Listed {
  std::string name;
  unsigned long long ino;
  std::string digest;
};

// The folder of the profile, its name there, and what it allows.
struct Place {
  std::string folder, name;
  Fd dir;
  struct stat dir_st;
  bool writable;
  std::string record() const { return hidden_name(name, ".vorlix.rewrite"); }
  std::string kept_record() const { return hidden_name(name, ".vorlix.kept"); }
};

// The copies that the kept record lists; `ours` false where a foreign entry
// holds the record's name.
std::vector<Listed> listed_copies(const Place& p, bool& ours) {
  std::vector<Listed> out;
  Fd fd = open_own(p.dir.get(), p.dir_st, p.kept_record());
  std::string raw;
  ours = fd.get() >= 0 || ::faccessat(p.dir.get(), p.kept_record().c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0;
  if (fd.get() < 0 || !read_all(fd.get(), 1 << 20, raw)) return out;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t end = raw.find('\0', at);
    if (end == std::string::npos) return {};  // torn: lists nothing
    Listed l;
    char digest[33];
    int used = 0;
    if (std::sscanf(raw.c_str() + at, "%llu %32s %n", &l.ino, digest, &used) != 2 || used == 0) return {};
    l.digest = digest;
    l.name = raw.substr(at + used, end - at - used);
    out.push_back(std::move(l));
    at = end + 1;
  }
  return out;
}

// `copy` added to the kept record (written whole, then renamed over it),
// with the listed copies that are still there.
void list_copy(const Place& p, const Listed& copy) {
  bool ours = true;
  std::vector<Listed> all = listed_copies(p, ours);
  if (!ours) return;  // never replaces a foreign entry; the copy then cannot vouch for itself
  std::string text;
  all.push_back(copy);
  for (const Listed& l : all) {
    struct stat st;
    if (&l != &all.back() &&
        (::fstatat(p.dir.get(), l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_ino != l.ino))
      continue;
    text += std::to_string(l.ino) + " " + l.digest + " " + l.name + '\0';
  }
  LockedTemporary t = LockedTemporary::create(p.dir.get(), p.kept_record());
  Dropped drop{t};
  // A disk that shows the record as another owner's (one owner for every
  // file) would never let it vouch: none is left there.
  struct stat st;
  if (::fstat(t.fd(), &st) != 0 || !writers_own(st, p.dir_st)) return;
  if (int err = write_over(t.fd(), text)) throw_errno(err, "write");
  if (::renameat(p.dir.get(), t.name().c_str(), p.dir.get(), p.kept_record().c_str()) != 0)
    throw_errno(errno, "rename");
  t.forget();
}

// Whether a copy "<name>.orig[.N]" beside the file holds `data` and counts
// as a kept version: the caller's own, or listed by the kept record.
bool kept_already(const Place& p, std::string_view data, const std::string& digest) {
  bool ours = true;
  const std::vector<Listed> listed = listed_copies(p, ours);
  const std::string stem = p.name + ".orig";
  std::vector<std::string> copies;
  for_each_name(p.dir.get(), [&](const char* entry) {
    const std::string_view e(entry);
    if (e.substr(0, stem.size()) == stem &&
        (e.size() == stem.size() || (e[stem.size()] == '.' && e.size() > stem.size() + 1 &&
                                     e.find_first_not_of("0123456789", stem.size() + 1) == std::string_view::npos)))
      copies.emplace_back(e);
  });
  std::string held;
  for (const std::string& copy : copies) {
    struct stat st;
    if (::fstatat(p.dir.get(), copy.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != data.size())
      continue;  // only a copy of the version's size is opened
    Fd fd(::openat(p.dir.get(), copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !read_all(fd.get(), data.size(), held) ||
        held != data)
      continue;
    if (writers_own(st, p.dir_st)) return true;
    for (const Listed& l : listed)
      if (l.name == copy && l.ino == static_cast<unsigned long long>(st.st_ino) && l.digest == digest) return true;
  }
  return false;
}

// `data`, a version of the user's read through `like`, kept beside the
// file unless it is kept already.
void keep_version(const Place& p, std::string_view data, int like) {
  const std::string digest = content_digest(data);
  if (kept_already(p, data, digest)) return;
  if (!p.writable)
    fail(EACCES, "Permission denied: no copy of the airfoil file's version can be kept in " + p.folder);
  try {
    LockedTemporary t = LockedTemporary::create(p.dir.get(), p.name);
    Dropped drop{t};
    if (int err = write_over(t.fd(), data)) throw_errno(err, "write");
    carry_attributes(like, t.fd());
    if (::fsync(t.fd()) != 0) throw_errno(errno, "fsync");
    struct stat st;
    if (::fstat(t.fd(), &st) != 0) throw_errno(errno, "stat");
    const bool vouches = writers_own(st, p.dir_st);
    for (int n = 0;; ++n) {
      const std::string copy = p.name + ".orig" + (n == 0 ? "" : "." + std::to_string(n));
      struct stat there;
      if (::fstatat(p.dir.get(), copy.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (!vouches) list_copy(p, Listed{copy, static_cast<unsigned long long>(st.st_ino), digest});
      if (::linkat(p.dir.get(), t.name().c_str(), p.dir.get(), copy.c_str(), 0) == 0) break;
      if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
        // A disk without hard links: the temporary itself renamed, never
        // over anything.
        if (::syscall(SYS_renameat2, p.dir.get(), t.name().c_str(), p.dir.get(), copy.c_str(), RENAME_NOREPLACE) ==
            0) {
          t.forget();
          break;
        }
      }
      if (errno != EEXIST) throw_errno(errno, "link");
    }
    t.remove();  // linked: its own name goes
    sync_folder(p.dir.get());
  } catch (const std::system_error& e) {
    const int err = e.code().value();
    fail(err, std::string(std::strerror(err)) + ": no copy of the airfoil file's version can be kept in " + p.folder);
  }
}

// What a stopped call left in the file `fd` mended by its record (the torn
// rule); the record goes. True where there was a record of the file's.
bool mend(const Place& p, int fd) {
  Fd rec = open_own(p.dir.get(), p.dir_st, p.record());
  if (rec.get() < 0 || ::flock(rec.get(), LOCK_EX | LOCK_NB) != 0) return false;  // foreign, or at work
  std::string raw, old, next, now;
  struct stat st;
  const bool ours = ::fstat(fd, &st) == 0 && read_all(rec.get(), 2 * kMaxBytes + 256, raw) &&
                    parse_record(raw, st.st_ino, old, next);
  const bool whole = ours && read_all(fd, kMaxBytes, now) && (now == next || now == padded_to(next, old.size()));
  if (whole && now != next) {
    HeldSignals hold;
    if (::ftruncate(fd, static_cast<off_t>(next.size())) != 0 || ::fsync(fd) != 0) fail(errno);
  } else if (ours && !whole && !put_back_in_place(fd, old, next)) {
    fail(errno);  // the record stays for the next call
  }
  if (still_at(p.dir.get(), p.record(), rec.get())) ::unlinkat(p.dir.get(), p.record().c_str(), 0);
  sync_folder(p.dir.get());
  return ours;
}

// `next` over the file `fd`, which holds `old`, the record first where the
// folder has room for it. False, nothing written, where it was saved over.
bool write_rewrite(const Place& p, int fd, const std::string& old, const std::string& next) {
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(errno);
  Fd rec;
  if (p.writable) {
    rec = Fd(::openat(p.dir.get(), p.record().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (rec.get() < 0 && errno != EEXIST) fail(errno);  // a foreign entry at the name: no record
    if (rec.get() >= 0) {
      ::flock(rec.get(), LOCK_EX | LOCK_NB);
      if (int err = write_over(rec.get(), record_of(st.st_ino, old, next))) {
        ::unlinkat(p.dir.get(), p.record().c_str(), 0);
        fail(err);
      }
      sync_folder(p.dir.get());
    }
  }
  std::string now;
  if (!read_all(fd, old.size(), now) || now != old) {
    if (rec.get() >= 0 && still_at(p.dir.get(), p.record(), rec.get())) ::unlinkat(p.dir.get(), p.record().c_str(), 0);
    return false;
  }
  HeldSignals hold;
  const int err = write_over(fd, next, old.size());
  // A write that failed puts the old text back; a put-back that fails too
  // leaves the record for the next call.
  if (err != 0 && write_over(fd, old) != 0) fail(err);
  if (rec.get() >= 0 && still_at(p.dir.get(), p.record(), rec.get())) {
    ::unlinkat(p.dir.get(), p.record().c_str(), 0);
    sync_folder(p.dir.get());
  }
  if (err != 0) fail(err);
  return true;
}

Place place_of(const std::string& path) {
  Place p;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) fail(errno);
  const std::string target(real);
  std::free(real);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) fail(errno);
  if (!S_ISREG(st.st_mode)) value_error("not a regular file");
  if ((st.st_mode & 0222) == 0) fail(EACCES, "Permission denied: the file's mode lets nobody write it");
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
  const std::size_t cut = target.rfind('/');
  p.folder = cut == 0 ? "/" : target.substr(0, cut);
  p.name = target.substr(cut + 1);
  p.dir = Fd(::open(p.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (p.dir.get() < 0) p.dir = Fd(::open(p.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (p.dir.get() < 0 || ::fstat(p.dir.get(), &p.dir_st) != 0) fail(errno);
  p.writable = ::faccessat(AT_FDCWD, p.folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  return p;
}

constexpr const char* kWriterOpen = "another program has the file open for writing; close it and call again";
constexpr const char* kTurnHeld = "another call rewriting the file held it for 20 s; it is left as it is";

// The file open for reading, the call's turn on it and, where one can be
// had, a read lease (`leased`). A call waiting for its turn keeps the file
// open nowhere, so that the call whose turn it is can have the write lease.
// While a writer has the file open, an invalid Fd after a pause of `writers`.
Fd open_to_read(const Place& p, Wait& writers, Wait& turn, bool& leased) {
  for (;;) {
    Fd fd(::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 && errno != EWOULDBLOCK) fail(errno);
    if (fd.get() >= 0) {
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) fail(errno);
      if (!S_ISREG(st.st_mode)) value_error("not a regular file");
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        fd = Fd();
        if (!turn.pause()) fail(EBUSY, kTurnHeld);
        continue;
      }
      ::fcntl(fd.get(), F_SETSIG, SIGURG);
      leased = ::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0;
      if (leased || errno != EAGAIN) return fd;  // no lease at all: the call goes on without
    }
    fd = Fd();
    if (!writers.pause()) fail(EBUSY, kWriterOpen);
    return fd;
  }
}

// A write lease on `fd`, where one can be had: tried for a few
// milliseconds, while other calls look at the file for a moment; a file
// that readers keep open is written without.
void write_lease(int fd, RewriteHost& host) {
  ::fcntl(fd, F_SETSIG, SIGURG);
  for (int attempt = 0; ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0 && errno == EAGAIN && attempt < 20; ++attempt)
    host.pause(0.002);
}

}  // namespace

void rewrite_in_place(const std::string& path, long n_points, bool keep_versions, RewriteHost& host) {
  Place p = place_of(path);
  Wait writers{host}, turn{host};
  bool settled = false;
  std::string data, now;
  for (int look = 0; look < kLooks;) {
    bool leased = false;
    Fd rd = open_to_read(p, writers, turn, leased);
    if (rd.get() < 0) continue;
    const bool whole = read_all(rd.get(), kMaxBytes, data);
    if (leased) {
      const bool broken = ::fcntl(rd.get(), F_GETLEASE) != F_RDLCK;  // a writer opened it meanwhile
      ::fcntl(rd.get(), F_SETLEASE, F_UNLCK);
      if (broken) {
        rd = Fd();  // the turn is not held over the wait
        if (!writers.pause()) fail(EBUSY, kWriterOpen);
        continue;
      }
    }
    if (!whole) value_error("airfoil file is larger than " + std::to_string(kMaxBytes) + " bytes");
    const bool record = !settled && ::faccessat(p.dir.get(), p.record().c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
    const long rows = host.layout_rows(data);
    if (rows == n_points && !record) return;
    const std::string next = rows == n_points ? std::string() : host.rewrite(data);

    Fd wr(::openat(p.dir.get(), p.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (wr.get() < 0 && errno != EWOULDBLOCK) fail(errno);
    if (wr.get() < 0) {  // another program's read lease, being broken
      rd = Fd();
      if (!writers.pause()) fail(EBUSY, kWriterOpen);
      continue;
    }
    if (!same_inode(wr.get(), rd.get())) {
      // Another file at the name meanwhile: the version read is kept where
      // it was read whole, and the name read again.
      if (keep_versions && rows < 0 && leased) keep_version(p, data, rd.get());
      ++look;
      continue;
    }
    // The turn moves to the descriptor that writes, and the file is then
    // open nowhere else where the write lease can be had. Another call
    // that took the turn in between has it: this one looks again.
    rd = Fd();
    if (::flock(wr.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    // What a stopped call left, settled first; before the write lease, which
    // would hold up a settle that opens the file by its name.
    if (!settled) {
      settled = true;
      const bool mended = mend(p, wr.get());
      settle_earlier_rewrite(p.dir.get(), wr.get());
      if (p.writable) remove_abandoned_temporaries(p.dir.get());
      if (mended || rows == n_points) continue;  // read again, as it is now
    }
    write_lease(wr.get(), host);  // it goes, with the turn, when `wr` is closed
    const bool keep = keep_versions && rows < 0;
    if (!read_all(wr.get(), data.size(), now) || now != data || !still_at(p.dir.get(), p.name, wr.get())) {
      // Saved over meanwhile: the version read is kept where it was read
      // whole, and the file read again.
      if (keep && leased) keep_version(p, data, wr.get());
      ++look;
      continue;
    }
    if (keep) keep_version(p, data, wr.get());
    if (next == data || write_rewrite(p, wr.get(), data, next)) return;
    ++look;
  }
  fail(EBUSY, "the airfoil file changed " + std::to_string(kLooks) +
                  " times while it was rewritten; it is left as it is");
}

}  // namespace vx
