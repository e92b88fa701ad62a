// Chordwise guide point of a rib trace.
//
//   guide_x(x_front, x_rear, j, C) -> x of guide point j of C, evenly from
//     the front (j = 0) to the rear spar line (j = C - 1):
//     blend(j / max(C - 1, 1), x_front, x_rear)
#pragma once

#include <cstdint>

namespace vx::wing_fea_mesh {

double guide_x(double x_front, double x_rear, std::int64_t j, std::int64_t C);

}  // namespace vx::wing_fea_mesh
