// Number text exactly as the host writes it.
//
// `repr_float` is the host's repr()/str() of a float (shortest round-trip
// digits, exponent form below 1e-4 and from 1e16 on, ".0" on whole values).
// `format_float` and `format_int` apply a format string of the form
//   [[fill]align][sign][#][0][width][.precision][type]
// as the host's format() does for the types e, E, f, F, g, G, % and none
// (floats) and d and none (integers). NaN is always written "nan", never
// "-nan"; infinities keep their sign.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

std::string repr_float(double x);
std::string format_float(double x, std::string_view format);
std::string format_int(long long x, std::string_view format);

// format(x, ".<precision>f") written straight into a buffer, for writers that
// format millions of numbers: correctly rounded fixed point, no exponent,
// "nan", "inf", "-inf", and a "-" on negative zero and on negative values
// that round to zero. `p` needs room for fixed_text_room(precision) chars;
// returns one past the last char written. 0 <= precision <= 100.
constexpr int fixed_text_room(int precision) { return 312 + precision; }
char* write_fixed(char* p, double x, int precision);

}  // namespace vx
