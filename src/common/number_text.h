// Number text of the text file writers, written straight into a char buffer.
//
// `write_g12` writes the ".12g" text of a double exactly as the host's
// format(x, ".12g") does (at most 12 significant digits, correctly rounded
// half to even, trailing zeros and point dropped, exponent form "e-05" /
// "e+12" below 1e-4 and from 1e12 on; "nan", "inf", "-inf", "-0").
// `write_int` writes a decimal integer.
//
// Inputs:  p  output position with room for kMaxNumberText chars
//          x  value
// Output:  one past the last char written
#pragma once

#include <cstdint>

namespace vx {

constexpr int kMaxNumberText = 32;

char* write_g12(char* p, double x);
char* write_int(char* p, std::int64_t v);

}  // namespace vx
