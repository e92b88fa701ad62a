#include "locked_temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "errors.h"

namespace vx {
namespace {

constexpr std::size_t kNameMax = 255;
constexpr std::string_view kMark = ".vorlix-";
constexpr std::size_t kHexDigits = 12;

std::string_view suffix_of(TempKind kind) {
  switch (kind) {
    case TempKind::backup:
      return ".bak";
    default:
      return ".tmp";
  }
}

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

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Removes the contents of the open folder `fd` (consumed), links never
// followed.
bool remove_contents(int fd) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  int err = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) ? !remove_tree_at(::dirfd(d), e->d_name) : ::unlinkat(::dirfd(d), e->d_name, 0) != 0) {
      if (err == 0) err = errno;
      ok = false;
    }
  }
  ::closedir(d);
  if (!ok) errno = err;
  return ok;
}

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
  for (int attempt = 0;; ++attempt) {
    std::string entry = temporary_name(name, random_hex(), kind);
    int fd;
    if (kind == TempKind::folder) {
      if (::mkdirat(dir_fd, entry.c_str(), 0700) != 0) {
        if (errno == EEXIST && attempt < 100) continue;
        throw_errno(errno, "mkdir");
      }
      fd = ::openat(dir_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        // Taken for abandoned and removed between the two calls: another name.
        if (errno == ENOENT && attempt < 100) continue;
        throw_errno(errno, "open");
      }
    } else {
      fd = ::openat(dir_fd, entry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
      if (fd < 0) {
        if (errno == EEXIST && attempt < 100) continue;
        throw_errno(errno, "open");
      }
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
  close_quietly(std::exchange(fd_, -1));
  name_.clear();
}

void LockedTemporary::remove() noexcept {
  if (fd_ >= 0 && !name_.empty() && still_at(dir_fd_, name_, fd_)) {
    const int saved = errno;
    struct stat st;
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode))
      remove_tree_at(dir_fd_, name_.c_str());
    else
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

bool remove_tree_at(int dir_fd, const char* name) noexcept {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  if (!remove_contents(fd)) return false;
  return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0;
}

void remove_abandoned_temporaries(int dir_fd) noexcept {
  const int saved = errno;
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) {
    errno = saved;
    return;
  }
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    ::close(list_fd);
    errno = saved;
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string entry(e->d_name);
    if (!is_temporary_name(entry)) continue;
    // O_NONBLOCK: a FIFO under such a name must not stall the writer.
    const int fd = ::openat(dir_fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        !still_at(dir_fd, entry, fd)) {
      ::close(fd);
      continue;
    }
    if (S_ISDIR(st.st_mode))
      remove_tree_at(dir_fd, entry.c_str());
    else
      ::unlinkat(dir_fd, entry.c_str(), 0);
    ::close(fd);
  }
  ::closedir(d);
  errno = saved;
}

}  // namespace vx
