#include "skin_layers.h"

#include <algorithm>
#include <cmath>

namespace vx::wing_fea_mesh {

double cluster_gap_tolerance(double first_z, double last_z) {
  // max(a, b) as the host's: the first argument unless the second is greater.
  const double z_range = std::fabs(last_z - first_z);
  const double z_span = 1.0 > z_range ? 1.0 : z_range;
  const double scaled = 1e-4 * z_span;
  return scaled > 1e-6 ? scaled : 1e-6;
}

void cluster_hit_heights(std::vector<double>& z, std::vector<std::size_t>& starts) {
  starts.clear();
  if (z.empty()) {
    starts.push_back(0);
    return;
  }
  std::stable_sort(z.begin(), z.end(), [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
  const double z_tol = cluster_gap_tolerance(z.front(), z.back());
  starts.push_back(0);
  for (std::size_t k = 1; k < z.size(); ++k) {
    if (z[k] - z[k - 1] > z_tol) starts.push_back(k);
  }
  starts.push_back(z.size());
}

std::pair<std::size_t, std::size_t> select_skin_layers(const double* h, std::size_t n, const double* lower_hint,
                                                       const double* upper_hint) {
  auto nearest = [&](double hint) {
    std::size_t best = 0;
    double best_d = std::fabs(h[0] - hint);
    for (std::size_t i = 1; i < n; ++i) {
      const double d = std::fabs(h[i] - hint);
      if (d < best_d) best = i, best_d = d;
    }
    return best;
  };
  std::size_t lower = lower_hint ? nearest(*lower_hint) : 0;
  std::size_t upper = upper_hint ? nearest(*upper_hint) : n - 1;
  if (lower == upper) lower = 0, upper = n - 1;
  if (lower > upper) std::swap(lower, upper);
  return {lower, upper};
}

}  // namespace vx::wing_fea_mesh
