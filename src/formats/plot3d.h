// Multi-block ASCII Plot3D surfaces: tokens, plain numbers and the blocks.
//
// Text is UTF-8. Tokens are the runs between whitespace, every character
// that the host's str.split() treats as whitespace counting (ASCII blanks,
// tabs, line breaks, \x1c-\x1f, and the Unicode spaces and separators such
// as U+00A0, U+2028, U+3000). `ascii` text may skip the multi-byte checks.
//
// The number parsers are fast paths for plain ASCII forms only; they
// return false for anything else (underscores, other digits, out-of-range
// values, malformed text), and the caller then asks the host, whose
// conversion decides the value or the error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/packed.h"
#include "common/stop_check.h"
#include "plot3d_quad_faces.h"

namespace vx::formats {

class TokenCursor {
 public:
  TokenCursor(const char* data, std::size_t size, bool ascii) : p_(data), end_(data + size), ascii_(ascii) {}
  // The next token, or false at the end of the text.
  bool next(std::string_view& token);

 private:
  const char* p_;
  const char* end_;
  bool ascii_;
};

// Number of tokens of the whole text; `stop` is called every megabyte.
std::size_t count_tokens(const char* data, std::size_t size, bool ascii, StopCheck stop = never_stop);

// [+-]? then digits with an optional point (at least one digit) and an
// optional exponent [eE][+-]?digits, or inf / infinity / nan in any case:
// the value as the host's float() gives it. False for any other text and
// for finite text whose value overflows or underflows.
bool parse_plain_float(std::string_view token, double& out);

// [+-]? then 1 to 18 ASCII digits: the value as the host's int() gives it.
bool parse_plain_int(std::string_view token, std::int64_t& out);

// What the reader asks of the host: the conversions of tokens that are not
// plain ASCII numbers (int(token), float(token): their value or their error
// stands) and the file's name for the header error.
class Plot3DHost {
 public:
  virtual ~Plot3DHost() = default;
  // int(token) saturated to the 64-bit range; a value outside it also
  // leaves its decimal text in `text`.
  virtual std::int64_t int_value(std::string_view token, std::string& text) = 0;
  virtual double float_value(std::string_view token) = 0;
  virtual std::string file_name() = 0;
};

// The blocks of a Plot3D text.
//
// Inputs:
//   text, size  the whole file as UTF-8 (`ascii`: it is pure ASCII)
//   host        token conversions and the file name
//   stop        called every megabyte or so of the text (and every block
//               dimension line), so Ctrl-C stops a large file; what it
//               throws leaves the reader
// Output:
//   points      (P, 3) the points of every block stacked in file order,
//               each block's X run, then Y, then Z
//   blocks      per block its two in-plane point counts and first row
// Errors (in the order met): ValueError "<file> does not contain a valid
// Plot3D header" (fewer than four tokens), IndexError "list index out of
// range" (dimensions missing), ValueError "Block (a, b, c) is not a surface
// block. Expected exactly one dimension equal to 1.", ValueError "Plot3D
// file ended before all coordinates were read", ValueError "need at least
// one array to concatenate" (no block); the host's conversion errors.
// Every size is checked against the number of tokens before anything is
// allocated, so huge dimensions fail without memory use.
struct Plot3DBlocks {
  Vec3Array points;
  std::vector<SurfaceBlock> blocks;
};
Plot3DBlocks read_plot3d_blocks(const char* text, std::size_t size, bool ascii, Plot3DHost& host,
                                StopCheck stop = never_stop);

}  // namespace vx::formats
