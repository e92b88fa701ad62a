#include "torn_write.h"

#include <algorithm>

namespace vx {

std::string padded_to(std::string_view text, std::size_t length) {
  std::string out(text);
  if (out.size() < length) out.append(length - out.size(), '\n');
  return out;
}

bool left_by_write(std::string_view now, std::string_view old, std::string_view next) {
  if (now == old || now == next) return true;
  const std::string padded = padded_to(next, old.size());
  constexpr std::size_t piece = 512;
  if (now.size() < old.size() || now.size() > padded.size()) return false;  // padded is never shorter than old
  for (std::size_t at = 0; at < now.size(); at += piece) {
    const std::size_t n = std::min(piece, now.size() - at);
    // The old text as it reads past its end after a power loss: zeros.
    bool from_old = true, from_new = true, zeros = true;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = at + i;
      const char c = now[k];
      if (c != (k < old.size() ? old[k] : '\0')) from_old = false;
      if (k >= padded.size() || c != padded[k]) from_new = false;
      if (c != '\0') zeros = false;
      if (!from_old && !from_new && !zeros) return false;
    }
  }
  return true;
}

}  // namespace vx
