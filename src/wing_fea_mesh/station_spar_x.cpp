#include "wing_fea_mesh/station_spar_x.h"

#include <algorithm>

namespace vx::wing_fea_mesh {

std::pair<double, double> station_spar_x(const SparLines& s, double y, double y_root, double y_tip,
                                         double structural_span, double break_y, bool has_break) {
  double eta = 0.0;
  if (!has_break) {
    eta = (y - y_root) / std::max(structural_span, 1e-12);
  } else {
    if (y <= break_y) return {s.root_front, s.root_rear};
    eta = (y - break_y) / std::max(y_tip - break_y, 1e-12);
  }
  return {blend(eta, s.root_front, s.tip_front), blend(eta, s.root_rear, s.tip_rear)};
}

}  // namespace vx::wing_fea_mesh
