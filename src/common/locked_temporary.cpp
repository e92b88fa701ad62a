#include "locked_temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "content_digest.h"
#include "errors.h"
#include "unique_fd.h"

namespace vx {
namespace {

constexpr std::size_t kNameMax = 255;
constexpr std::string_view kMark = ".vorlix-";
constexpr std::size_t kHexDigits = 12, kTagDigits = 6;

std::string_view suffix_of(TempKind kind) { return kind == TempKind::backup ? ".bak" : ".tmp"; }

std::string random_hex() {
  unsigned char raw[kHexDigits / 2];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

bool is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The 12 hex digits of `entry` when it is a name this project makes for an
// entry of `kind` (exactly as temporary_name() builds it), else empty.
std::string_view hex_of_entry(std::string_view entry, TempKind kind) {
  const std::string_view suffix = suffix_of(kind);
  const std::size_t tail = kMark.size() + kHexDigits + suffix.size();
  if (entry.size() < 2 + tail || entry.size() > kNameMax || entry.front() != '.') return {};
  const std::string_view end = entry.substr(entry.size() - tail);
  const std::string_view hex = end.substr(kMark.size(), kHexDigits);
  if (end.substr(0, kMark.size()) == kMark && is_hex(hex) && end.substr(kMark.size() + kHexDigits) == suffix)
    return hex;
  return {};
}

}  // namespace

// The text of the entry "key" of the folder `state_fd`: 0 and `text` (32
// hex digits), else the errno value (ENOENT: none; EINVAL: no key).
int read_key_entry(int state_fd, std::string& text) {
  Fd fd(::openat(state_fd, "key", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  char buf[33];
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  if (n < 0) return errno;
  if (n != 32 || !is_hex(std::string_view(buf, 32))) return EINVAL;
  text.assign(buf, 32);
  return 0;
}

int state_key(int state_fd, std::string& key) {
  // Flushed once a process for each state folder, by its identity.
  static std::mutex lock;
  struct Known {
    dev_t dev;
    ino_t ino;
    std::string key;
  };
  static std::vector<Known> known;
  struct stat st;
  if (::fstat(state_fd, &st) != 0) return errno;
  std::lock_guard<std::mutex> hold(lock);
  std::string text;
  int err = read_key_entry(state_fd, text);
  // Known only while it holds that key: a folder removed meanwhile may
  // have left its device and inode numbers to another.
  for (auto k = known.begin(); k != known.end(); ++k)
    if (k->dev == st.st_dev && k->ino == st.st_ino) {
      if (err == 0 && text == k->key) {
        key = text;
        return 0;
      }
      known.erase(k);
      break;
    }
  // What key makers that were stopped left: nobody makes a key with an
  // entry whose lock can be taken.
  for_each_name(state_fd, [state_fd](const char* entry) {
    if (std::string_view(entry).substr(0, 5) == ".key.") remove_if_unlocked(state_fd, entry);
  });
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) err = read_key_entry(state_fd, text);
    if (err == 0) {
      if (::fsync(state_fd) != 0) return errno;
      key = text;
      known.push_back(Known{st.st_dev, st.st_ino, key});
      return 0;
    }
    if (err != ENOENT) return err;
    const std::string made = ".key." + random_hex();
    Fd out(::openat(state_fd, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return errno;
    ::flock(out.get(), LOCK_EX | LOCK_NB);  // taken first only by a sweep that removes it: the link then fails
    text = random_hex() + random_hex() + random_hex().substr(0, 8);
    err = 0;
    const ssize_t wrote = ::write(out.get(), text.data(), text.size());
    if (wrote != static_cast<ssize_t>(text.size()))
      err = wrote < 0 ? errno : EIO;
    else if (::fsync(out.get()) != 0)
      err = errno;
    if (err == 0 && ::linkat(state_fd, made.c_str(), state_fd, "key", 0) != 0) {
      err = errno;
      if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
        // A disk without hard links (FAT, exFAT): the whole entry itself
        // renamed to the key, never over a key made meanwhile.
        err = ::syscall(SYS_renameat2, state_fd, made.c_str(), state_fd, "key", RENAME_NOREPLACE) == 0 ? 0 : errno;
      }
      if (err == EEXIST) err = 0;  // a key another writer made meanwhile stays the key
    }
    ::unlinkat(state_fd, made.c_str(), 0);
    if (err != 0) return err;
  }
  return EAGAIN;
}

namespace {

// The tag of a temporary's name under `key`: `prefix` is the name up to
// its 12 hex digits, `random` their first 6.
std::string tag_of(const std::string& key, std::string_view prefix, std::string_view random) {
  std::string text = key;
  text.push_back('\0');
  text.append(prefix);
  text.push_back('\0');
  text.append(random);
  return content_digest(text).substr(0, kTagDigits);
}

}  // namespace

bool is_own_temporary(std::string_view entry, const std::string& key) {
  const std::string_view hex = hex_of_entry(entry, TempKind::file);
  if (hex.empty() || key.empty()) return false;
  const std::string_view prefix = entry.substr(0, static_cast<std::size_t>(hex.data() - entry.data()));
  const std::string_view random = hex.substr(0, kHexDigits - kTagDigits);
  return tag_of(key, prefix, random) == hex.substr(kHexDigits - kTagDigits);
}

std::string temporary_name(std::string_view name, std::string_view hex12, TempKind kind) {
  const std::string_view suffix = suffix_of(kind);
  const std::size_t room = kNameMax - 1 - kMark.size() - kHexDigits - suffix.size();
  std::size_t keep = name.size() < room ? name.size() : room;
  // Cut before a UTF-8 continuation byte, never inside a character.
  while (keep < name.size() && keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  std::string out = ".";
  out.append(name.substr(0, keep));
  out.append(kMark);
  out.append(hex12);
  out.append(suffix);
  return out;
}

bool is_temporary_name(std::string_view entry) { return !hex_of_entry(entry, TempKind::file).empty(); }

std::string random_hex12() { return random_hex(); }

LockedTemporary LockedTemporary::create(int dir_fd, std::string_view name, TempKind kind, mode_t file_mode) {
  const std::string key = temporary_key();
  for (int attempt = 0;; ++attempt) {
    std::string hex = random_hex();
    if (!key.empty()) {
      // Tagged under the writer's key: the writer's own, once abandoned.
      const std::string untagged = temporary_name(name, hex, kind);
      const std::string_view prefix(untagged.data(), untagged.size() - kHexDigits - suffix_of(kind).size());
      hex = hex.substr(0, kHexDigits - kTagDigits) + tag_of(key, prefix, hex.substr(0, kHexDigits - kTagDigits));
    }
    std::string entry = temporary_name(name, hex, kind);
    const int fd = ::openat(dir_fd, entry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      throw_errno(errno, "open");
    }
    LockedTemporary t;
    t.dir_fd_ = dir_fd;
    t.fd_ = fd;
    t.name_ = std::move(entry);
    int r;
    do r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r == 0) {
      t.locked_ = true;
    } else if (errno == EWOULDBLOCK) {
      // Another writer's clean-up holds it and is about to remove it.
      t.name_.clear();
      if (attempt < 100) continue;
      throw_errno(EAGAIN, "flock");
    }
    // Created, then taken for abandoned before the lock: it is gone or
    // another entry stands at the name now.
    if (!still_at(dir_fd, t.name_, fd)) {
      t.name_.clear();
      if (attempt < 100) continue;
      throw_errno(EAGAIN, "create");
    }
    return t;
  }
}

LockedTemporary::LockedTemporary(LockedTemporary&& other) noexcept
    : dir_fd_(other.dir_fd_), fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)),
      locked_(other.locked_) {
  other.name_.clear();
}

LockedTemporary& LockedTemporary::operator=(LockedTemporary&& other) noexcept {
  if (this != &other) {
    close();
    dir_fd_ = other.dir_fd_;
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    other.name_.clear();
    locked_ = other.locked_;
  }
  return *this;
}

LockedTemporary::~LockedTemporary() { close(); }

void LockedTemporary::close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  name_.clear();
}

void LockedTemporary::remove() noexcept {
  if (fd_ >= 0 && !name_.empty() && still_at(dir_fd_, name_, fd_)) {
    const int saved = errno;
    ::unlinkat(dir_fd_, name_.c_str(), 0);
    errno = saved;
  }
  close();
}

bool still_at(int dir_fd, const std::string& name, int fd) noexcept {
  struct stat by_fd, by_name;
  return ::fstat(fd, &by_fd) == 0 && ::fstatat(dir_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_entry(by_fd, by_name);
}

bool for_each_name(int dir_fd, const std::function<void(const char*)>& each) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (d == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    return false;
  }
  try {
    while (const dirent* e = ::readdir(d)) each(e->d_name);
  } catch (...) {
    ::closedir(d);
    throw;
  }
  ::closedir(d);
  return true;
}

void remove_if_unlocked(int dir_fd, const char* entry) noexcept {
  const int saved = errno;
  // O_NONBLOCK: a FIFO under such a name must not stall the writer.
  Fd fd(::openat(dir_fd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && still_at(dir_fd, entry, fd.get()))
    ::unlinkat(dir_fd, entry, 0);
  errno = saved;
}

void remove_abandoned_temporaries(int dir_fd) noexcept {
  const std::string key = temporary_key();
  if (key.empty()) return;
  const int saved = errno;
  for_each_name(dir_fd, [&](const char* entry) {
    if (is_own_temporary(entry, key)) remove_if_unlocked(dir_fd, entry);
  });
  errno = saved;
}

}  // namespace vx
