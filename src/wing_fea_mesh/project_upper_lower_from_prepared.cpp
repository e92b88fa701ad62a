#include "project_upper_lower_from_prepared.h"

#include <algorithm>
#include <cstddef>

#include "skin_layers.h"

namespace vx::wing_fea_mesh {

void prepared_cluster_heights(const ProjectionTableView& table, double x_line, double y_line, double bound_tol,
                              std::vector<double>& cluster_z, StopCheck stop) {
  cluster_z.clear();
  const auto& c = table.col;
  std::vector<double> z_hits;
  for (std::size_t begin = 0; begin < table.n; begin += kStopBlock) {
    stop();
    const std::size_t end = std::min(table.n, begin + kStopBlock);
    for (std::size_t i = begin; i < end; ++i) {
      const double lo = c[MIN_X][i] - bound_tol;
      const double hi = c[MAX_X][i] + bound_tol;
      if (!(lo <= x_line && hi >= x_line)) continue;
      const double rhs_x = x_line - c[AX][i];
      const double rhs_y = y_line - c[AY][i];
      const double inv_det = 1.0 / c[DET][i];
      const double un = rhs_x * c[ACY][i] - rhs_y * c[ACX][i];
      const double vn = c[ABX][i] * rhs_y - c[ABY][i] * rhs_x;
      const double u = un * inv_det;
      const double v = vn * inv_det;
      const double w = (1.0 - u) - v;
      if (!(u >= -1e-8 && v >= -1e-8 && w >= -1e-8)) continue;
      const double wz = w * c[P0Z][i];
      const double uz = u * c[P1Z][i];
      const double vz = v * c[P2Z][i];
      z_hits.push_back((wz + uz) + vz);
    }
  }
  if (z_hits.size() < 2) return;
  std::vector<std::size_t> starts;
  cluster_hit_heights(z_hits, starts);
  for (std::size_t j = 0; j + 1 < starts.size(); ++j) {
    double sum = 0.0;
    for (std::size_t k = starts[j]; k < starts[j + 1]; ++k) sum += z_hits[k];
    cluster_z.push_back(sum / static_cast<double>(starts[j + 1] - starts[j]));
  }
}

}  // namespace vx::wing_fea_mesh
