#include "project_upper_lower_from_triangles.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "skin_layers.h"
#include "vertical_line_triangle_intersection.h"

namespace vx::wing_fea_mesh {

void triangle_line_hits(const double* tri, std::size_t m, double x_line, double y_line, std::vector<double>& hits,
                        StopCheck stop) {
  hits.clear();
  double z = 0.0;
  for (std::size_t begin = 0; begin < m; begin += kStopBlock) {
    stop();
    const std::size_t end = std::min(m, begin + kStopBlock);
    for (std::size_t t = begin; t < end; ++t) {
      if (!vertical_line_triangle_intersection(x_line, y_line, tri + 9 * t, 1e-10, z)) continue;
      hits.push_back(x_line);
      hits.push_back(y_line);
      hits.push_back(z);
    }
  }
}

void cluster_hit_points(const std::vector<double>& hits, std::vector<double>& points) {
  points.clear();
  const std::size_t k = hits.size() / 3;
  if (k < 2) return;
  std::vector<std::size_t> order(k);
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto zof = [&](std::size_t i) { return hits[3 * i + 2]; };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double za = zof(a), zb = zof(b);
    return !std::isnan(za) && (std::isnan(zb) || za < zb);
  });
  const double z_tol = cluster_gap_tolerance(zof(order.front()), zof(order.back()));
  std::size_t start = 0;
  auto close_cluster = [&](std::size_t end) {
    double sum[3] = {0.0, 0.0, 0.0};
    for (std::size_t j = start; j < end; ++j)
      for (int c = 0; c < 3; ++c) sum[c] += hits[3 * order[j] + c];
    const double count = static_cast<double>(end - start);
    for (int c = 0; c < 3; ++c) points.push_back(sum[c] / count);
    start = end;
  };
  for (std::size_t j = 1; j < k; ++j)
    if (!(std::fabs(zof(order[j]) - zof(order[j - 1])) <= z_tol)) close_cluster(j);
  close_cluster(k);
}

}  // namespace vx::wing_fea_mesh
