#include "next_ascii_line.h"

namespace vx::ws {

bool next_ascii_line(const char*& pos, const char* end, std::string_view& line) {
  if (pos >= end) return false;
  const char* p = pos;
  while (p < end) {
    const char c = *p;
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') break;
    ++p;
  }
  line = std::string_view(pos, static_cast<std::size_t>(p - pos));
  if (p < end) {
    if (*p == '\r' && p + 1 < end && p[1] == '\n') ++p;
    ++p;
  }
  pos = p;
  return true;
}

}  // namespace vx::ws
