// What a write of a file in place, stopped midway, can leave: the one rule
// ("torn rule" in docs/glossary.md) by which a writer tells its own stopped
// write, to be put back, from a later save of the user's, to be kept.
//
// A write in place goes out as the new text padded with newlines to the old
// text's length where it is shorter (padded_to), flushed, then cut to the
// new length; or as `old` back over that. SIGKILL ends such a write at a
// page boundary, a power loss keeps whole sectors: what either leaves has a
// length the write passes through (from the old length to the padded one)
// and every 512-byte piece whole from one of the two texts (`old` followed
// by zeros, as a file that grew reads after a power loss) or zeros. A save,
// however small the edit, leaves a piece that neither text holds there, or
// another length: it is the user's.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// `text` padded with newlines to `length` where it is shorter.
std::string padded_to(std::string_view text, std::size_t length);

// Whether `now` is what a stopped write of `next` over `old` (or of `old`
// back over that) can leave. `now` equal to either text counts too.
bool left_by_write(std::string_view now, std::string_view old, std::string_view next);

}  // namespace vx
