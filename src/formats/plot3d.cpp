#include "plot3d.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/errors.h"
#include "common/pyformat.h"

namespace vx::formats {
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

// Bytes of text between two stop checks: a few milliseconds of work.
constexpr std::size_t kStopBytes = std::size_t{1} << 20;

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

std::size_t count_tokens(const char* data, std::size_t size, bool ascii, StopCheck stop) {
  std::size_t count = 0;
  if (ascii) {
    bool in_token = false;
    for (std::size_t i = 0; i < size; ++i) {
      if (i % kStopBytes == 0) stop();
      bool space = kSpace.t[static_cast<unsigned char>(data[i])];
      count += (!space && !in_token) ? 1 : 0;
      in_token = !space;
    }
    return count;
  }
  TokenCursor cur(data, size, false);
  std::string_view t;
  const char* checked = data;
  while (cur.next(t)) {
    ++count;
    if (static_cast<std::size_t>(t.data() - checked) >= kStopBytes) {
      stop();
      checked = t.data();
    }
  }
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

namespace {

// A dimension as int() gives it: `v` saturated to the 64-bit range, `big`
// the decimal text of a value outside it.
struct Dim {
  std::int64_t v = 0;
  std::string big;
};

std::string dim_text(const Dim& d) { return d.big.empty() ? format_int(d.v, "") : d.big; }

Dim int_token(std::string_view t, Plot3DHost& host) {
  Dim d;
  if (!parse_plain_int(t, d.v)) d.v = host.int_value(t, d.big);
  return d;
}

double float_token(std::string_view t, Plot3DHost& host) {
  double v;
  return parse_plain_float(t, v) ? v : host.float_value(t);
}

[[noreturn]] void not_a_surface_block(const std::array<Dim, 3>& d) {
  vx::value_error("Block (" + dim_text(d[0]) + ", " + dim_text(d[1]) + ", " + dim_text(d[2]) +
                  ") is not a surface block. Expected exactly one dimension equal to 1.");
}

// Points of a block: exact when it fits, `huge` when it exceeds any token count.
struct BlockSize {
  bool negative = false;
  bool huge = false;
  std::uint64_t npts = 0;
};

BlockSize block_size(const std::array<Dim, 3>& d) {
  BlockSize s;
  for (const Dim& x : d)
    if (x.v < 0) s.negative = true;
  if (s.negative) return s;
  for (const Dim& x : d)
    if (x.v == 0) return s;
  std::uint64_t n = 1;
  for (const Dim& x : d) {
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(x.v), &n) || n > (UINT64_MAX / 4)) {
      s.huge = true;
      return s;
    }
  }
  s.npts = n;
  return s;
}

}  // namespace

Plot3DBlocks read_plot3d_blocks(const char* buf, std::size_t size, bool ascii, Plot3DHost& host, StopCheck stop) {
  const std::size_t n_tokens = count_tokens(buf, size, ascii, stop);
  if (n_tokens < 4) vx::value_error(host.file_name() + " does not contain a valid Plot3D header");

  TokenCursor cur(buf, size, ascii);
  std::string_view t;
  cur.next(t);
  const Dim n_blocks = int_token(t, host);
  std::size_t pos = 1;
  std::vector<std::array<Dim, 3>> dims;
  for (std::int64_t b = 0; b < n_blocks.v; ++b) {
    if (b % static_cast<std::int64_t>(kStopBlock) == 0) stop();
    std::array<Dim, 3> d;
    for (Dim& x : d) {
      if (!cur.next(t)) vx::index_error("list index out of range");
      x = int_token(t, host);
      ++pos;
    }
    dims.push_back(std::move(d));
  }

  // The rows of the blocks whose coordinates are all present, to size the
  // point table once.
  std::vector<BlockSize> sizes;
  std::size_t total = 0;
  {
    std::size_t p = pos;
    bool ok = true;
    for (const auto& d : dims) {
      if (sizes.size() % kStopBlock == 0) stop();
      BlockSize s = block_size(d);
      sizes.push_back(s);
      if (!ok || s.negative || s.huge || 3 * s.npts > n_tokens - p) {
        ok = false;
        continue;
      }
      total += s.npts;
      p += 3 * s.npts;
    }
  }

  Plot3DBlocks out;
  out.points.xyz = filled_vector(3 * total, 0.0, stop);
  // Coordinates between two stop checks: about a megabyte of text.
  constexpr std::size_t kStopTokens = kStopBytes / 16;
  std::size_t offset = 0;
  for (std::size_t b = 0; b < dims.size(); ++b) {
    stop();
    const BlockSize& s = sizes[b];
    // A negative dimension can never make a surface block; it is reported
    // as such before any token range is taken from it.
    if (s.negative) not_a_surface_block(dims[b]);
    if (s.huge || 3 * s.npts > n_tokens - pos) vx::value_error("Plot3D file ended before all coordinates were read");
    double* xyz = out.points.xyz.data() + 3 * offset;
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t p = 0; p < s.npts; ++p) {
        if (p % kStopTokens == kStopTokens - 1) stop();
        cur.next(t);
        xyz[3 * p + c] = float_token(t, host);
      }
    }
    pos += 3 * s.npts;
    offset += s.npts;
  }
  if (dims.empty()) vx::value_error("need at least one array to concatenate");

  offset = 0;
  for (std::size_t b = 0; b < dims.size(); ++b) {
    if (b % kStopBlock == 0) stop();
    const std::int64_t ni = dims[b][0].v, nj = dims[b][1].v, nk = dims[b][2].v;
    SurfaceBlock blk{0, 0, static_cast<std::int64_t>(offset)};
    if (nk == 1 && ni > 1 && nj > 1)
      blk.a_count = ni, blk.b_count = nj;
    else if (nj == 1 && ni > 1 && nk > 1)
      blk.a_count = ni, blk.b_count = nk;
    else if (ni == 1 && nj > 1 && nk > 1)
      blk.a_count = nj, blk.b_count = nk;
    else
      not_a_surface_block(dims[b]);
    out.blocks.push_back(blk);
    offset += sizes[b].npts;
  }
  return out;
}

}  // namespace vx::formats
