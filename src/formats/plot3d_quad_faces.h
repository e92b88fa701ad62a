// Quadrilaterals of the surface blocks of a Plot3D file, collapsed one by
// one as they are built.
//
// Inputs:
//   blocks  per surface block: `a_count` points along its first in-plane
//           direction, `b_count` along the second, `offset` its first row
//           in the stacked raw point table
//   sink    the per-quadrilateral face collapse (reached through the module
//           namespace) and the keeper of the faces
//   stop    called before each row of cells (and every 2^20 cells of a
//           longer row), so Ctrl-C stops a large surface
// Output:   the number of quadrilaterals that collapsed to exactly three
//           points. Faces with three or more points are kept (sink.keep),
//           shorter ones dropped.
//
// Cells are visited block by block, the second in-plane index in the outer
// loop; cell (a, b) with s = offset + a + a_count * b is the quadrilateral
// (s, s + 1, s + a_count + 1, s + a_count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/stop_check.h"

namespace vx::formats {

struct SurfaceBlock {
  std::int64_t a_count;
  std::int64_t b_count;
  std::int64_t offset;
};

class QuadSink {
 public:
  virtual ~QuadSink() = default;
  // Collapse `quad` (rows of the raw point table); return the number of ids kept.
  virtual std::size_t collapse(const std::int64_t (&quad)[4]) = 0;
  // Keep the quadrilateral collapsed last as a face.
  virtual void keep() = 0;
};

std::int64_t build_plot3d_quad_faces(std::span<const SurfaceBlock> blocks, QuadSink& sink,
                                     StopCheck stop = never_stop);

}  // namespace vx::formats
