#include "plot3d_quad_faces.h"

namespace vx::formats {

std::int64_t build_plot3d_quad_faces(std::span<const SurfaceBlock> blocks, QuadSink& sink, StopCheck stop) {
  std::int64_t n_degenerate = 0;
  for (const SurfaceBlock& blk : blocks) {
    const std::int64_t A = blk.a_count;
    for (std::int64_t b = 0; b + 1 < blk.b_count; ++b) {
      for (std::int64_t a = 0; a + 1 < A; ++a) {
        if (a % static_cast<std::int64_t>(kStopBlock) == 0) stop();
        const std::int64_t s = blk.offset + a + A * b;
        const std::int64_t quad[4] = {s, s + 1, s + A + 1, s + A};
        std::size_t kept = sink.collapse(quad);
        if (kept == 3) ++n_degenerate;
        if (kept >= 3) sink.keep();
      }
    }
  }
  return n_degenerate;
}

}  // namespace vx::formats
