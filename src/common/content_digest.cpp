#include "content_digest.h"

#include <unistd.h>

#include <cerrno>

namespace vx {

std::string content_digest(std::string_view bytes) {
  ContentDigest d;
  d.add(bytes.data(), bytes.size());
  return d.hex();
}

bool content_digest(int fd, std::string& digest) {
  ContentDigest d;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t r = ::pread(fd, buf, sizeof buf, at);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    d.add(buf, static_cast<std::size_t>(r));
    at += r;
  }
  digest = d.hex();
  return true;
}

}  // namespace vx
