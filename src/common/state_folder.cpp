#include "state_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vx {
namespace {

// Whether no user but `uid` and root can rename an entry of the folder `st`.
bool closed_to_others(const struct stat& st, uid_t uid) {
  return (st.st_uid == uid || st.st_uid == 0) && ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// `p` opened as described for state_folder(); -1 (errno set) otherwise.
Fd open_private(const std::string& p, uid_t uid) {
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (at.get() < 0 || ::fstat(at.get(), &st) != 0) return Fd();
  for (std::size_t from = 0; from < p.size();) {
    std::size_t end = p.find('/', from);
    if (end == std::string::npos) end = p.size();
    const std::string name = p.substr(from, end - from);
    from = end + 1;
    if (name.empty()) continue;
    if (!closed_to_others(st, uid)) {
      errno = EACCES;
      return Fd();
    }
    const int flags = (from >= p.size() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(at.get(), name.c_str(), flags));
    if (next.get() < 0 && errno == ENOENT) {
      // Missing: made private, as the folders of state are, and its name
      // put on the disk before anything in it counts on it.
      if (::mkdirat(at.get(), name.c_str(), 0700) == 0) {
        Fd parent(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() >= 0) ::fsync(parent.get());
      } else if (errno != EEXIST) {
        return Fd();
      }
      next = Fd(::openat(at.get(), name.c_str(), flags));
    }
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return Fd();
    at = std::move(next);
  }
  if (st.st_uid != uid || (st.st_mode & 077) != 0) {
    errno = EACCES;
    return Fd();
  }
  return at;
}

}  // namespace

std::vector<std::string> state_candidates() {
  const uid_t uid = ::geteuid();
  std::vector<std::string> tries;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    tries.push_back(std::string(xdg) + "/vorlix_mesh");
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home != nullptr && home[0] == '/' ? home : "";
    if (h.empty())
      if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
        h = pw->pw_dir;
    if (!h.empty()) tries.push_back(h + "/.local/state/vorlix_mesh");
  }
  tries.push_back("/var/tmp/vorlix_mesh-" + std::to_string(uid));
  return tries;
}

Fd state_folder(std::string& path) {
  const std::vector<std::string> tries = state_candidates();
  int err = EACCES;
  for (const std::string& p : tries) {
    Fd fd = open_private(p, ::geteuid());
    if (fd.get() >= 0) {
      path = p;
      return fd;
    }
    if (&p == &tries.front()) err = errno;
  }
  path = tries.front();
  errno = err;
  return Fd();
}

}  // namespace vx
