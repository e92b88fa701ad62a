#include "file_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "locked_temporary.h"

namespace vx::file_rules {
namespace {

constexpr std::string_view kAccessAcl = "system.posix_acl_access";

// What a call that tells its size first (flistxattr, fgetxattr) gives,
// asked again while it grows; false (errno set) on a failure.
template <class Call>
bool read_sized(Call call, std::string& out) {
  for (;;) {
    const ssize_t n = call(nullptr, 0);
    if (n < 0) return false;
    out.resize(static_cast<std::size_t>(n));
    const ssize_t got = n == 0 ? 0 : call(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

// The attribute names of `fd`; empty where the file system keeps none.
std::vector<std::string> names_of(int fd) {
  std::string buf;
  if (!read_sized([fd](char* p, std::size_t n) { return ::flistxattr(fd, p, n); }, buf)) {
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return {};
    throw_errno(errno, "listxattr");
  }
  std::vector<std::string> names;
  for (std::size_t at = 0; at < buf.size();) {
    names.emplace_back(buf.c_str() + at);
    at += names.back().size() + 1;
  }
  return names;
}

bool value_of(int fd, const std::string& name, std::string& value) {
  return read_sized([&](char* p, std::size_t n) { return ::fgetxattr(fd, name.c_str(), p, n); }, value);
}

// Gives `to` the attribute `name` of `from` unless it has it already.
bool carry_one(int from, int to, const std::string& name) {
  std::string want, have;
  if (!value_of(from, name, want)) return errno == ENODATA;  // removed meanwhile
  if (value_of(to, name, have) && have == want) return true;
  return ::fsetxattr(to, name.c_str(), want.data(), want.size(), 0) == 0;
}

}  // namespace

bool carry_attributes(int from_fd, int to_fd) {
  struct stat from, to;
  if (::fstat(from_fd, &from) != 0) throw_errno(errno, "stat");
  if (::fstat(to_fd, &to) != 0) throw_errno(errno, "stat");
  bool all = true;

  const std::vector<std::string> old_names = names_of(from_fd);
  const bool old_acl = std::find(old_names.begin(), old_names.end(), kAccessAcl) != old_names.end();
  // What the new file has and the old one lacks goes first (an inherited
  // ACL above all: it would widen or narrow the mode given below).
  for (const std::string& name : names_of(to_fd)) {
    if (std::find(old_names.begin(), old_names.end(), name) != old_names.end()) continue;
    if (::fremovexattr(to_fd, name.c_str()) != 0 && errno != ENODATA) all = false;
  }

  // Owner first: changing it clears the set-id bits that the mode then
  // gives back. Where the owner cannot be given, the group may still be.
  if (from.st_uid != to.st_uid || from.st_gid != to.st_gid) {
    if (::fchown(to_fd, from.st_uid, from.st_gid) != 0) {
      if (errno != EPERM) throw_errno(errno, "chown");
      all = false;
      if (from.st_gid != to.st_gid && ::fchown(to_fd, static_cast<uid_t>(-1), from.st_gid) != 0 && errno != EPERM)
        throw_errno(errno, "chown");
    }
  }

  for (const std::string& name : old_names)
    if (name != kAccessAcl && !carry_one(from_fd, to_fd, name)) all = false;

  if (::fchmod(to_fd, from.st_mode & 07777) != 0) throw_errno(errno, "chmod");
  // The set-id bits of a file given to a group the caller is not in are
  // cleared by the kernel: that is not the old mode.
  if (::fstat(to_fd, &to) != 0) throw_errno(errno, "stat");
  if ((to.st_mode & 07777) != (from.st_mode & 07777)) all = false;

  if (old_acl && !carry_one(from_fd, to_fd, std::string(kAccessAcl))) all = false;
  return all;
}

void give_new_file_attributes(int dir_fd, std::string_view name, int to_fd) {
  LockedTemporary probe = LockedTemporary::create(dir_fd, name, 0666);
  try {
    carry_attributes(probe.fd(), to_fd);
  } catch (...) {
    probe.remove();
    throw;
  }
  probe.remove();
}

}  // namespace vx::file_rules
