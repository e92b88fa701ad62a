// Airfoil coordinate files in the UIUC text layout: a title line, then one
// coordinate row per line whose first two fields are x and y.
//
// The lines and fields as the host's text rules cut them; the numbers are
// converted by the caller (plain ASCII forms natively with
// parse_plain_float of plot3d.h, anything else by the host's float()).
#pragma once

#include <string>
#include <string_view>

namespace vx::formats {

// Lines of plain ASCII text, cut where the host's str.splitlines() cuts.
//
// Inputs:
//   pos, end  the unread rest of the text (ASCII only)
// Output:
//   line      the next line, without its boundary
//   pos       advanced past the boundary
//   returns   false when the text is used up
//
// Boundaries within ASCII: LF, CR, the pair CR LF (one boundary), vertical
// tab, form feed and the separators 0x1C, 0x1D, 0x1E. A boundary at the very
// end opens no further line, so empty text has no lines. Text with other
// characters goes to the host's splitlines(), which knows the Unicode ones.
bool next_ascii_line(const char*& pos, const char* end, std::string_view& line);

// The first two fields of one line.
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
bool coordinate_row_fields(std::string_view line, bool ascii, std::string& scratch, std::string_view& x,
                           std::string_view& y);

}  // namespace vx::formats
