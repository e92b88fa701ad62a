#include "locked_temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "errors.h"
#include "own_entry.h"
#include "unique_fd.h"

namespace vx {
namespace {

constexpr std::size_t kNameMax = 255;
constexpr std::string_view kMark = ".vorlix-";
constexpr std::size_t kHexDigits = 12;

// Whether `entry` is a temporary's name exactly as temporary_name() builds it.
bool is_temporary_name(std::string_view entry) {
  const std::size_t tail = kMark.size() + kHexDigits + 4;
  if (entry.size() < 2 + tail || entry.size() > kNameMax || entry.front() != '.') return false;
  const std::string_view end = entry.substr(entry.size() - tail);
  return end.substr(0, kMark.size()) == kMark && is_hex(end.substr(kMark.size(), kHexDigits), kHexDigits) &&
         end.substr(kMark.size() + kHexDigits) == ".tmp";
}

}  // namespace

bool is_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string random_hex12() {
  unsigned char raw[kHexDigits / 2];
  // A few bytes come whole; only the wait for the boot-time pool can be cut short.
  ssize_t n;
  while ((n = ::getrandom(raw, sizeof raw, 0)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof raw)) throw_errno(n < 0 ? errno : EIO, "getrandom");
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string hidden_name(std::string_view name, std::string_view suffix) {
  std::size_t keep = name.size() < kNameMax - 1 - suffix.size() ? name.size() : kNameMax - 1 - suffix.size();
  // Cut before a UTF-8 continuation byte, never inside a character.
  while (keep < name.size() && keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return "." + std::string(name.substr(0, keep)) + std::string(suffix);
}

std::string temporary_name(std::string_view name, std::string_view hex12, TempKind kind) {
  return hidden_name(name, std::string(kMark) + std::string(hex12) + (kind == TempKind::backup ? ".bak" : ".tmp"));
}

LockedTemporary LockedTemporary::create(int dir_fd, std::string_view name, mode_t file_mode) {
  for (int attempt = 0;; ++attempt) {
    std::string entry = temporary_name(name, random_hex12(), TempKind::file);
    const int fd = ::openat(dir_fd, entry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      throw_errno(errno, "open");
    }
    LockedTemporary t;
    t.dir_fd_ = dir_fd;
    t.fd_ = Fd(fd);
    t.name_ = std::move(entry);
    const int r = ::flock(fd, LOCK_EX | LOCK_NB);
    // Taken for abandoned between its creation and the lock: it is gone,
    // or another entry stands at the name now. (No locks at all on this
    // file system: nothing is ever taken for abandoned.)
    if ((r != 0 && errno == EWOULDBLOCK) || !still_at(dir_fd, t.name_, fd)) {
      if (attempt < 100) continue;
      throw_errno(EAGAIN, "create");
    }
    return t;
  }
}

void LockedTemporary::remove() noexcept {
  if (fd_.get() >= 0 && !name_.empty() && still_at(dir_fd_, name_, fd_.get())) {
    const int saved = errno;
    ::unlinkat(dir_fd_, name_.c_str(), 0);
    errno = saved;
  }
  fd_ = Fd();
  name_.clear();
}

bool still_at(int dir_fd, const std::string& name, int fd) noexcept {
  struct stat by_fd, by_name;
  return ::fstat(fd, &by_fd) == 0 && ::fstatat(dir_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

bool same_inode(int a, int b) noexcept {
  struct stat x, y;
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool for_each_name(int dir_fd, const std::function<void(const char*)>& each) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::unique_ptr<DIR, int (*)(DIR*)> d(list_fd < 0 ? nullptr : ::fdopendir(list_fd), ::closedir);
  if (!d) {
    if (list_fd >= 0) ::close(list_fd);
    return false;
  }
  while (const dirent* e = ::readdir(d.get())) each(e->d_name);
  return true;
}

void remove_abandoned_temporaries(int dir_fd) noexcept {
  const int saved = errno;
  struct stat folder, st;
  std::vector<std::string> temporaries;
  bool journal = false;  // a stopped commit of ours: its temporaries are its next writer's to settle
  if (::fstat(dir_fd, &folder) == 0)
    for_each_name(dir_fd, [&](const char* entry) {
      const std::string_view e(entry);
      if (is_temporary_name(e)) temporaries.emplace_back(e);
      journal = journal || (e.starts_with(".vorlix-") && e.ends_with(".journal") &&
                            ::fstatat(dir_fd, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && writers_own(st, folder));
    });
  for (const std::string& entry : journal ? std::vector<std::string>() : temporaries) {
    // O_NONBLOCK: a FIFO under such a name must not stall the writer.
    Fd fd(::openat(dir_fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && writers_own(st, folder) &&
        ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && still_at(dir_fd, entry, fd.get()))
      ::unlinkat(dir_fd, entry.c_str(), 0);
  }
  errno = saved;
}

}  // namespace vx
