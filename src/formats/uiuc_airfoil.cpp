#include "uiuc_airfoil.h"

#include <algorithm>

#include "plot3d.h"

namespace vx::formats {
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
  vx::formats::TokenCursor cursor(scratch.data(), scratch.size(), false);
  return cursor.next(x) && cursor.next(y);
}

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

}  // namespace vx::formats
