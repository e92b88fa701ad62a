#include "is_foam_word.h"

#include <string_view>

namespace vx::formats {

bool is_foam_word(std::string_view text) {
  if (text.empty()) return false;
  const char first = text.front();
  if ((first >= '0' && first <= '9') || std::string_view("-.+()[]:,=*#$").find(first) != std::string_view::npos)
    return false;
  int depth = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
    if (std::string_view("\"'/;{}").find(ch) != std::string_view::npos) return false;
    if (ch == '(') ++depth;
    if (ch == ')' && --depth < 0) return false;
  }
  return depth == 0;
}

}  // namespace vx::formats
