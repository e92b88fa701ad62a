#include "stl.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "common/memory_limit.h"
#include "formats/plot3d.h"

namespace vx::formats {
namespace {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

std::uint32_t read_u32le(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

float read_f32le(const unsigned char* p) {
  std::uint32_t bits;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, p, 4);
  } else {
    bits = read_u32le(p);
  }
  return std::bit_cast<float>(bits);
}

// Bytes of the file (and of the result) between two stop checks: a few
// milliseconds of work.
constexpr std::size_t kStopBytes = std::size_t{1} << 20;

// Byte classes of the text scan.
enum : unsigned char { kPlain = 0, kBreak = 1, kSpace = 2, kMulti = 3 };

struct ByteTable {
  unsigned char t[256] = {};
  constexpr ByteTable() {
    for (int c = 0; c < 256; ++c) {
      if (c >= 0x80)
        t[c] = kMulti;
      else if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E)
        t[c] = kBreak;  // also whitespace
      else if (c == ' ' || c == '\t' || c == 0x1F)
        t[c] = kSpace;
    }
  }
};
constexpr ByteTable kBytes{};

// Length of the valid UTF-8 sequence starting with a byte >= 0x80 at p, or 0
// when it is not valid (the strict rules of the host's decoder: no
// overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8_len(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Line breaks and whitespace among the multi-byte characters.
bool multi_is_break(const unsigned char* p, std::size_t len) {
  return (len == 2 && p[0] == 0xC2 && p[1] == 0x85) ||                                   // U+0085
         (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9));  // U+2028, U+2029
}
bool multi_is_space(const unsigned char* p, std::size_t len) {
  if (len == 2) return p[0] == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0);
  if (len != 3) return false;
  if (p[0] == 0xE1) return p[1] == 0x9A && p[2] == 0x80;  // U+1680
  if (p[0] == 0xE3) return p[1] == 0x80 && p[2] == 0x80;  // U+3000
  if (p[0] != 0xE2) return false;
  if (p[1] == 0x80) return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF;
  return p[1] == 0x81 && p[2] == 0x9F;  // U+205F
}

class TextReader {
 public:
  TextReader(const unsigned char* data, std::size_t size, const std::string& path, StlSink& sink, StopCheck stop)
      : data_(data), end_(data + size), path_(path), sink_(sink), stop_(stop) {}

  void run() {
    const unsigned char* p = data_;
    const unsigned char* checked = data_;
    std::size_t line_no = 0;
    while (p < end_) {
      if (static_cast<std::size_t>(p - checked) >= kStopBytes) {
        stop_();
        checked = p;
      }
      ++line_no;
      const unsigned char* line = p;
      bool multi = false;
      // Find the end of the line, checking the text as it passes.
      const unsigned char* line_end = end_;
      const unsigned char* next = end_;
      while (p < end_) {
        const unsigned char cls = kBytes.t[*p];
        if (cls == kBreak) {
          line_end = p;
          next = (*p == '\r' && p + 1 < end_ && p[1] == '\n') ? p + 2 : p + 1;
          break;
        }
        if (cls == kMulti) {
          const std::size_t len = utf8_len(p, end_);
          if (len == 0) decode_error(p);
          if (multi_is_break(p, len)) {
            line_end = p;
            next = p + len;
            break;
          }
          multi = true;
          p += len;
          continue;
        }
        ++p;
      }
      if (p >= end_) line_end = next = end_;
      corner_line(line, line_end, multi, line_no);
      p = next;
    }
    const std::size_t corners = xyz_.size() / 3;
    if (corners == 0 || corners % 3 != 0) runtime_error("Could not parse any STL triangles from " + path_);
    double* out = sink_.triangles(corners / 3);
    const std::size_t step = kStopBytes / sizeof(double);
    for (std::size_t k = 0; k < xyz_.size(); k += step) {
      stop_();
      std::memcpy(out + k, xyz_.data() + k, std::min(step, xyz_.size() - k) * sizeof(double));
    }
  }

 private:
  std::size_t space_len(const unsigned char* p, const unsigned char* end) const {
    const unsigned char cls = kBytes.t[*p];
    if (cls == kSpace || cls == kBreak) return 1;
    if (cls == kPlain) return 0;
    const std::size_t len = utf8_len(p, end);
    return multi_is_space(p, len) ? len : 0;
  }

  // Past the whitespace at p; `multi` lines may hold multi-byte characters.
  const unsigned char* skip_space(const unsigned char* p, const unsigned char* end, bool multi) const {
    if (!multi) {
      while (p < end && kBytes.t[*p] != kPlain) ++p;
      return p;
    }
    while (p < end) {
      const std::size_t s = space_len(p, end);
      if (s == 0) break;
      p += s;
    }
    return p;
  }

  // Past the token at p.
  const unsigned char* skip_token(const unsigned char* p, const unsigned char* end, bool multi) const {
    if (!multi) {
      while (p < end && kBytes.t[*p] == kPlain) ++p;
      return p;
    }
    while (p < end && space_len(p, end) == 0) p += (*p < 0x80) ? 1 : utf8_len(p, end);
    return p;
  }

  void corner_line(const unsigned char* p, const unsigned char* end, bool multi, std::size_t line_no) {
    // Leading whitespace, then the keyword in any case.
    p = skip_space(p, end, multi);
    static constexpr char kWord[] = "vertex";
    if (end - p < 6) return;
    for (int i = 0; i < 6; ++i)
      if ((p[i] | 0x20) != kWord[i]) return;

    // Tokens 2, 3 and 4 are the corner; later ones are ignored.
    std::string_view tokens[4];
    int count = 0;
    const unsigned char* q = p;
    while (q < end && count < 4) {
      const unsigned char* start = q;
      q = skip_token(q, end, multi);
      tokens[count++] = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start));
      q = skip_space(q, end, multi);
    }
    if (count < 4) {
      check_rest(end);
      char buf[64];
      std::snprintf(buf, sizeof buf, "STL vertex line %zu of ", line_no);
      value_error(buf + path_ + " holds fewer than three coordinates");
    }
    for (int k = 1; k < 4; ++k) {
      double v;
      if (!formats::parse_plain_float(tokens[k], v)) {
        // The host decides the token, after the rest of the text is known
        // to decode (a decoding error anywhere is reported first).
        check_rest(end);
        v = sink_.number(tokens[k]);
      }
      xyz_.push_back(v);
    }
  }

  // Decode the rest of the text once, raising at its first bad byte.
  void check_rest(const unsigned char* from) {
    if (rest_checked_) return;
    const unsigned char* checked = from;
    for (const unsigned char* p = from; p < end_;) {
      if (static_cast<std::size_t>(p - checked) >= kStopBytes) {
        stop_();
        checked = p;
      }
      if (*p < 0x80) {
        ++p;
        continue;
      }
      const std::size_t len = utf8_len(p, end_);
      if (len == 0) decode_error(p);
      p += len;
    }
    rest_checked_ = true;
  }

  [[noreturn]] void decode_error(const unsigned char* p) {
    const std::size_t size = static_cast<std::size_t>(end_ - data_);
    char buf[160];
    std::snprintf(buf, sizeof buf, ": byte 0x%02x at byte offset %zu is not UTF-8", *p,
                  static_cast<std::size_t>(p - data_));
    std::string msg = "Could not decode STL text from " + path_ + buf;
    if (size >= 84) {
      const std::uint64_t count = read_u32le(data_ + 80);
      std::snprintf(buf, sizeof buf, " (nor is it binary STL: a triangle count of %llu needs %llu bytes, the file has %zu)",
                    static_cast<unsigned long long>(count), static_cast<unsigned long long>(84 + 50 * count), size);
      msg += buf;
    }
    value_error(msg);
  }

  const unsigned char* data_;
  const unsigned char* end_;
  const std::string& path_;
  StlSink& sink_;
  StopCheck stop_;
  std::vector<double> xyz_;
  bool rest_checked_ = false;
};

}  // namespace

std::uint64_t stl_binary_count(const unsigned char* data, std::size_t size) {
  if (size < 84) return 0;
  const std::uint64_t count = read_u32le(data + 80);
  const std::uint64_t expected = 84 + 50 * count;
  return (count > 0 && size == expected) ? count : 0;
}

void read_stl(const unsigned char* data, std::size_t size, const std::string& path_text, StlSink& sink,
              StopCheck stop) {
  const std::uint64_t count = stl_binary_count(data, size);
  if (count > 0) {
    check_allocation(count, 9 * sizeof(double));
    double* out = sink.triangles(static_cast<std::size_t>(count));
    constexpr std::uint64_t kRecords = kStopBytes / 50;
    for (std::uint64_t k = 0; k < count; ++k) {
      if (k % kRecords == 0) stop();
      const unsigned char* rec = data + 84 + 50 * k + 12;
      double* tri = out + 9 * k;
      for (int j = 0; j < 9; ++j) tri[j] = static_cast<double>(read_f32le(rec + 4 * j));
    }
    return;
  }
  TextReader(data, size, path_text, sink, stop).run();
}

}  // namespace vx::formats
