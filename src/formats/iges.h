// IGES text: the pyGeo copy, in which every empty parameter of a
// parameter-data record gets the value 0.0.
//
// The text is split into lines at every host line boundary (\n, \r, \r\n,
// \v, \f, \x1c, \x1d, \x1e, \x85, U+2028, U+2029; a boundary at the very
// end makes no extra line). A line of at least 80 characters whose column 73
// is "P" is a parameter-data record: in its data columns 1 to 72 every pair
// of neighbouring commas gets "0.0" between them (",,," becomes
// ",0.0,0.0,"), and the rest of the line (section letter, sequence number,
// anything beyond) follows unchanged, shifted right. Every other line is
// copied as it is. The lines are joined with "\n" and end with one "\n" (an
// empty text gives "\n").
//
// Inputs:  text  code units of the decoded text (Latin-1 bytes, UCS-2 or
//                UCS-4, as the host stores strings)
//          stop  called every 2^20 code units or so of the text, so Ctrl-C
//                stops a large file
// Output:  code units of the copy, of the same width
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/stop_check.h"

namespace vx::formats {

template <class Ch>
std::vector<Ch> sanitize_iges(std::span<const Ch> text, StopCheck stop = never_stop);

extern template std::vector<std::uint8_t> sanitize_iges(std::span<const std::uint8_t>, StopCheck);
extern template std::vector<std::uint16_t> sanitize_iges(std::span<const std::uint16_t>, StopCheck);
extern template std::vector<std::uint32_t> sanitize_iges(std::span<const std::uint32_t>, StopCheck);

}  // namespace vx::formats
