// Spar line positions at one span station.
//
//   station_spar_x(lines, y, y_root, y_tip, structural_span, break_y,
//                  has_break) -> {x_front, x_rear}
//     without a break: blended from the root to the tip positions by
//       (y - y_root) / max(structural_span, 1e-12);
//     with one: the root positions up to and at break_y, then blended from
//       the root positions to the tip positions by
//       (y - break_y) / max(y_tip - break_y, 1e-12)
#pragma once

#include <utility>

#include "wing_fea_mesh/spar_lines.h"

namespace vx::wing_fea_mesh {

std::pair<double, double> station_spar_x(const SparLines& lines, double y, double y_root, double y_tip,
                                         double structural_span, double break_y, bool has_break);

}  // namespace vx::wing_fea_mesh
