#include "state_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vx {

Fd state_folder(std::string& path) {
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
  int err = EACCES;
  for (const std::string& p : tries) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT) {
      // The missing folders on the way, private as the folders of state are.
      for (std::size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1))
        ::mkdir(p.substr(0, at).c_str(), 0700);
      ::mkdir(p.c_str(), 0700);
      fd = Fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      err = errno;
      continue;
    }
    if (st.st_uid != uid || (st.st_mode & 077) != 0) {
      err = EACCES;
      continue;
    }
    path = p;
    return fd;
  }
  path = tries.back();
  errno = err;
  return Fd();
}

}  // namespace vx
