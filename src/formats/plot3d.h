// Tokens and plain numbers of Plot3D text.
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
#include <string_view>

namespace vx::vm {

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

// Number of tokens of the whole text.
std::size_t count_tokens(const char* data, std::size_t size, bool ascii);

// [+-]? then digits with an optional point (at least one digit) and an
// optional exponent [eE][+-]?digits, or inf / infinity / nan in any case:
// the value as the host's float() gives it. False for any other text and
// for finite text whose value overflows or underflows.
bool parse_plain_float(std::string_view token, double& out);

// [+-]? then 1 to 18 ASCII digits: the value as the host's int() gives it.
bool parse_plain_int(std::string_view token, std::int64_t& out);

}  // namespace vx::vm
