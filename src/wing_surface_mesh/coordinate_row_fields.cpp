#include "coordinate_row_fields.h"

#include <algorithm>

#include "../volume_mesh/plot3d_text.h"

namespace vx::ws {
namespace {

// Field separators of an ASCII line: the host's ASCII whitespace, and commas.
constexpr bool separator(char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == ','; }

bool next_field(const char*& p, const char* end, std::string_view& field) {
  while (p < end && separator(*p)) ++p;
  if (p >= end) return false;
  const char* start = p;
  while (p < end && !separator(*p)) ++p;
  field = std::string_view(start, static_cast<std::size_t>(p - start));
  return true;
}

}  // namespace

bool coordinate_row_fields(std::string_view line, bool ascii, std::string& scratch, std::string_view& x,
                           std::string_view& y) {
  if (ascii) {
    const char* p = line.data();
    const char* end = p + line.size();
    return next_field(p, end, x) && next_field(p, end, y);
  }
  // Unicode whitespace separates fields too: commas become blanks, then the
  // whitespace tokenizer splits.
  scratch.assign(line);
  std::replace(scratch.begin(), scratch.end(), ',', ' ');
  vx::vm::TokenCursor cursor(scratch.data(), scratch.size(), false);
  return cursor.next(x) && cursor.next(y);
}

}  // namespace vx::ws
