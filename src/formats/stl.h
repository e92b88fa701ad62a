// STL surfaces, binary or text, read into (n, 3, 3) float64 triangles.
//
// Layout decision from the length and the count field alone: a file of L
// bytes is binary exactly when L >= 84, the little-endian uint32 count c at
// byte 80 is positive and L == 84 + 50 c (the header text plays no part).
// Anything else is text.
//
// Binary records: 12 bytes normal (ignored), three corners of three
// little-endian float32 each (widened exactly), 2 attribute bytes (ignored).
//
// Text: strict UTF-8. Lines end at the host's str.splitlines() breaks; a
// line whose stripped form begins with "vertex" in any case is a corner
// line and must carry at least three more tokens, the first three of which
// are x, y, z; every other line is ignored. Corners group into triangles by
// their position in the sequence of corner lines.
//
// read_stl
// Inputs:  data, size     the whole file
//          path_text      the file's path as text, for messages
//          sink           gives the result storage and converts number
//                         tokens the plain parser declines (the host's
//                         float(), whose ValueError names the token)
//          stop           called every megabyte or so of the file (and of
//                         the result), so Ctrl-C stops a large read
// Output:  the triangles written into sink.triangles(n), n >= 1
// Errors:  ValueError naming the byte offset of the first byte that is not
//          UTF-8 (text layout only); ValueError naming the line number of a
//          corner line with fewer than three numbers; the sink's error for a
//          token that is no number; RuntimeError "Could not parse any STL
//          triangles from <path>" when no corner, or a count of corners that
//          is not a multiple of three, was read; MemoryError when the result
//          cannot be held (std::bad_alloc, from the sink or from the
//          corners of a text file as they are collected); whatever `stop`
//          throws
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/stop_check.h"

namespace vx::formats {

class StlSink {
 public:
  virtual ~StlSink() = default;
  // Storage for n triangles: 9 n doubles, row-major (triangle, corner, xyz).
  virtual double* triangles(std::size_t n) = 0;
  // Value of a number token the plain parser declines; raises for a token
  // that is no number.
  virtual double number(std::string_view token) = 0;
};

// Number of triangles when the bytes are a binary STL, else 0.
std::uint64_t stl_binary_count(const unsigned char* data, std::size_t size);

void read_stl(const unsigned char* data, std::size_t size, const std::string& path_text, StlSink& sink,
              StopCheck stop = never_stop);

}  // namespace vx::formats
