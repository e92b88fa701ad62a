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
#pragma once

#include <string_view>

namespace vx::ws {

bool next_ascii_line(const char*& pos, const char* end, std::string_view& line);

}  // namespace vx::ws
