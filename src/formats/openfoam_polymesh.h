// Text of the five OpenFOAM polyMesh files (points, faces, owner,
// neighbour, boundary).
//
// Every file is the header, the count line, "(", one line per entry and
// ")", each line ended by a single "\n". Lines are formatted into one large
// buffer (common/text_sink.h) that goes to a `TextSink` in chunks of a few megabytes, so writing
// runs near disk speed while no file is ever held whole in memory.
//
//   foam_header(class_name, object_name) -> the 8-line "FoamFile" header
//   write_points(out, xyz, rows)         xyz: (rows, 3) row-major doubles,
//                                        lines "(x y z)" with ".12g" numbers
//   write_faces(out, faces)              faces: packed point ids (Packed or
//                                        LabelRows), lines "n(i0 i1 ...)"
//   write_labels(out, labels)            labels: (m,) ints (int64 span or
//                                        Labels), one per line
//
// Blocks of lines are formatted on all cores and handed to the buffer in
// line order (common/parallel.h), so the text is the same for any thread
// count.
//   write_boundary(out, patches)         six lines per patch, type wall,
//                                        nFaces and startFace (smallest id)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/labels.h"
#include "common/packed.h"
#include "common/patch.h"
#include "common/text_sink.h"

namespace vx::formats {

std::string foam_header(std::string_view class_name, std::string_view object_name);

// The count line and the "(" line.
void begin_list(TextBuffer& out, std::int64_t count);
// The ")" line.
void end_list(TextBuffer& out);

void write_points(TextBuffer& out, const double* xyz, std::size_t rows);
void write_faces(TextBuffer& out, const Packed& faces);
void write_faces(TextBuffer& out, const LabelRows& faces);
void write_labels(TextBuffer& out, std::span<const std::int64_t> labels);
void write_labels(TextBuffer& out, const Labels& labels);
// The entry lines alone, for a list written section by section between
// begin_list and end_list.
void write_face_lines(TextBuffer& out, const LabelRows& faces);
void write_label_lines(TextBuffer& out, const Labels& labels);
// A patch without face ids ends with ValueError "min() arg is an empty
// sequence" after the first four lines of its block.
void write_boundary(TextBuffer& out, std::span<const Patch> patches);

// The lines of one boundary patch block, for callers that produce the
// name, face count and start face one at a time: the name line with "{"
// and "type wall;", the nFaces line, the startFace line with "}".
void write_patch_open(TextBuffer& out, std::string_view name);
void write_patch_n_faces(TextBuffer& out, std::int64_t n_faces);
void write_patch_close(TextBuffer& out, std::int64_t start_face);

}  // namespace vx::formats
