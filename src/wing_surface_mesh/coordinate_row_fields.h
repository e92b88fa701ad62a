// The first two fields of one line of an airfoil coordinate file.
//
// Inputs:
//   line     UTF-8 text of one line (no line boundary inside)
//   ascii    true when the line is plain ASCII (skips multi-byte checks)
//   scratch  buffer for a non-ASCII line, reused between calls
// Output:
//   x, y     the first and second field (views into `line`, or into
//            `scratch` for a non-ASCII line)
//   returns  true when the line has at least two fields
//
// Fields are what remains after every comma is replaced by a blank and the
// line is split at runs of whitespace (every character the host's
// str.split() treats as whitespace, Unicode spaces included), so no field is
// empty. Fields beyond the second are ignored.
#pragma once

#include <string>
#include <string_view>

namespace vx::ws {

bool coordinate_row_fields(std::string_view line, bool ascii, std::string& scratch, std::string_view& x,
                           std::string_view& y);

}  // namespace vx::ws
