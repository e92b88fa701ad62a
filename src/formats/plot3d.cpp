#include "plot3d.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace vx::vm {
namespace {

constexpr bool ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

struct SpaceTable {
  bool t[256] = {};
  constexpr SpaceTable() {
    for (int c = 0; c < 256; ++c) t[c] = ascii_space(static_cast<unsigned char>(c));
  }
};
constexpr SpaceTable kSpace{};

// Length in bytes of the whitespace character at p (0 when it is none).
inline std::size_t space_len(const char* p, const char* end, bool ascii) {
  unsigned char c = static_cast<unsigned char>(*p);
  if (c < 0x80) return kSpace.t[c] ? 1 : 0;
  if (ascii) return 0;
  std::size_t left = static_cast<std::size_t>(end - p);
  unsigned char c1 = left > 1 ? static_cast<unsigned char>(p[1]) : 0;
  unsigned char c2 = left > 2 ? static_cast<unsigned char>(p[2]) : 0;
  if (c == 0xC2) return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;                    // U+0085, U+00A0
  if (c == 0xE1) return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;                    // U+1680
  if (c == 0xE3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;                    // U+3000
  if (c == 0xE2) {
    if (c1 == 0x80)
      return ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) ? 3 : 0;  // U+2000-200A, 2028, 2029, 202F
    if (c1 == 0x81) return c2 == 0x9F ? 3 : 0;                                 // U+205F
  }
  return 0;
}

bool equals_nocase(std::string_view s, const char* word) {
  std::size_t n = std::strlen(word);
  if (s.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

inline bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool TokenCursor::next(std::string_view& token) {
  const char* p = p_;
  while (p < end_) {
    std::size_t n = space_len(p, end_, ascii_);
    if (n == 0) break;
    p += n;
  }
  if (p >= end_) {
    p_ = end_;
    return false;
  }
  const char* start = p;
  while (p < end_ && space_len(p, end_, ascii_) == 0) ++p;
  token = std::string_view(start, static_cast<std::size_t>(p - start));
  p_ = p;
  return true;
}

std::size_t count_tokens(const char* data, std::size_t size, bool ascii) {
  std::size_t count = 0;
  if (ascii) {
    bool in_token = false;
    for (std::size_t i = 0; i < size; ++i) {
      bool space = kSpace.t[static_cast<unsigned char>(data[i])];
      count += (!space && !in_token) ? 1 : 0;
      in_token = !space;
    }
    return count;
  }
  TokenCursor cur(data, size, false);
  std::string_view t;
  while (cur.next(t)) ++count;
  return count;
}

bool parse_plain_float(std::string_view s, double& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  if (!digit(s[0]) && s[0] != '.') {
    if (equals_nocase(s, "inf") || equals_nocase(s, "infinity")) {
      out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return true;
    }
    if (equals_nocase(s, "nan")) {
      out = std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
      return true;
    }
    return false;
  }
  // Validate the plain decimal grammar before converting.
  std::size_t i = 0, n = s.size();
  std::size_t mant_digits = 0;
  while (i < n && digit(s[i])) ++i, ++mant_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && digit(s[i])) ++i, ++mant_digits;
  }
  if (mant_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != n) return false;
  double v = 0.0;
  auto r = std::from_chars(s.data(), s.data() + n, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s.data() + n) return false;  // out of range: the host decides
  out = negative ? -v : v;
  return true;
}

bool parse_plain_int(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (!digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = negative ? -v : v;
  return true;
}

}  // namespace vx::vm
