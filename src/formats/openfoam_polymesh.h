// Text of the five OpenFOAM polyMesh files (points, faces, owner,
// neighbour, boundary).
//
// Every file is the header, the count line, "(", one line per entry and
// ")", each line ended by a single "\n". Lines are formatted into one large
// buffer that goes to a `TextSink` in chunks of a few megabytes, so writing
// runs near disk speed while no file is ever held whole in memory.
//
//   foam_header(class_name, object_name) -> the 8-line "FoamFile" header
//   write_points(out, xyz, rows)         xyz: (rows, 3) row-major doubles,
//                                        lines "(x y z)" with ".12g" numbers
//   write_faces(out, faces)              faces: packed point ids,
//                                        lines "n(i0 i1 ...)"
//   write_labels(out, labels)            labels: (m,) ints, one per line
//   write_boundary(out, patches)         six lines per patch, type wall,
//                                        nFaces and startFace (smallest id)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/packed.h"
#include "common/number_text.h"
#include "volume_mesh/surface_mesh.h"

namespace vx::vm {

// Where the text of one file goes.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void write(std::string_view text) = 0;
};

// Buffered line output to a sink. Text is appended piece by piece; a line
// counts as written once `end_line` is called, and complete lines go to the
// sink whenever the buffer holds `chunk` bytes or more. After an error in
// the middle of a line, `flush` hands over the complete lines only.
class FoamText {
 public:
  static constexpr std::size_t kDefaultChunk = std::size_t{4} << 20;

  explicit FoamText(TextSink& sink, std::size_t chunk = kDefaultChunk);

  void append(std::string_view s) {
    char* p = room(s.size());
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    len_ += s.size();
  }
  void append_char(char c) { *room(1) = c, ++len_; }
  void append_g12(double x) { len_ = static_cast<std::size_t>(write_g12(room(kMaxNumberText), x) - buf_.data()); }
  void append_int(std::int64_t v) {
    len_ = static_cast<std::size_t>(write_int(room(kMaxNumberText), v) - buf_.data());
  }
  // Count everything appended so far as written (a header, for example).
  void commit() {
    committed_ = len_;
    if (committed_ >= chunk_) flush();
  }
  // Close the current line with "\n".
  void end_line() {
    append_char('\n');
    committed_ = len_;
    if (committed_ >= chunk_) flush();
  }
  // Hand the complete lines to the sink; text after the last line end is
  // kept back (after an error it is never written).
  void flush();

 private:
  char* room(std::size_t n) {
    if (len_ + n > buf_.size()) grow(n);
    return buf_.data() + len_;
  }
  void grow(std::size_t n);

  TextSink& sink_;
  std::size_t chunk_;
  std::vector<char> buf_;
  std::size_t len_ = 0;
  std::size_t committed_ = 0;
};

std::string foam_header(std::string_view class_name, std::string_view object_name);

// The count line and the "(" line.
void begin_list(FoamText& out, std::int64_t count);
// The ")" line.
void end_list(FoamText& out);

void write_points(FoamText& out, const double* xyz, std::size_t rows);
void write_faces(FoamText& out, const Packed& faces);
void write_labels(FoamText& out, std::span<const std::int64_t> labels);
// A patch without face ids ends with ValueError "min() arg is an empty
// sequence" after the first four lines of its block.
void write_boundary(FoamText& out, std::span<const Patch> patches);

// The lines of one boundary patch block, for callers that produce the
// name, face count and start face one at a time: the name line with "{"
// and "type wall;", the nFaces line, the startFace line with "}".
void write_patch_open(FoamText& out, std::string_view name);
void write_patch_n_faces(FoamText& out, std::int64_t n_faces);
void write_patch_close(FoamText& out, std::int64_t start_face);

}  // namespace vx::vm
