#include "wing_fea_mesh/guide_x.h"

#include <algorithm>

#include "wing_fea_mesh/spar_lines.h"

namespace vx::wing_fea_mesh {

double guide_x(double x_front, double x_rear, std::int64_t j, std::int64_t C) {
  const double eta = static_cast<double>(j) / static_cast<double>(std::max<std::int64_t>(C - 1, 1));
  return blend(eta, x_front, x_rear);
}

}  // namespace vx::wing_fea_mesh
