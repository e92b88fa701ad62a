#include "slice_projection_triangles.h"

#include <algorithm>
#include <cmath>

namespace vx::wing_fea_mesh {

void slice_projection_rows(const double* min_y, const double* max_y, const double* det, std::size_t n,
                           double y_line, double bound_tol, double det_tol, std::vector<std::int64_t>& keep,
                           StopCheck stop) {
  keep.clear();
  for (std::size_t begin = 0; begin < n; begin += kStopBlock) {
    stop();
    const std::size_t end = std::min(n, begin + kStopBlock);
    for (std::size_t i = begin; i < end; ++i) {
      const double lo = min_y[i] - bound_tol;
      const double hi = max_y[i] + bound_tol;
      if (lo <= y_line && hi >= y_line && std::fabs(det[i]) > det_tol) keep.push_back(static_cast<std::int64_t>(i));
    }
  }
}

std::size_t largest_station_cut(const double* min_y, const double* max_y, const double* det, std::size_t n,
                                const std::vector<double>& stations, double bound_tol, double det_tol,
                                StopCheck stop) {
  std::vector<double> ys;
  for (double y : stations)
    if (!std::isnan(y)) ys.push_back(y);
  if (ys.empty()) return 0;
  std::sort(ys.begin(), ys.end());
  // A row keeps at the sorted stations [first y >= lo, first y > hi): +1 at
  // the first of them, -1 after the last.
  std::vector<std::int64_t> change(ys.size() + 1, 0);
  for (std::size_t begin = 0; begin < n; begin += kStopBlock) {
    stop();
    const std::size_t end = std::min(n, begin + kStopBlock);
    for (std::size_t i = begin; i < end; ++i) {
      const double lo = min_y[i] - bound_tol;
      const double hi = max_y[i] + bound_tol;
      // Also false for a NaN bound, which keeps the row nowhere.
      if (!(lo <= ys.back() && hi >= ys.front())) continue;
      const auto first = std::lower_bound(ys.begin(), ys.end(), lo);
      // Most rows reach no station: their determinant is not even read.
      if (!(*first <= hi) || !(std::fabs(det[i]) > det_tol)) continue;
      const auto last = std::upper_bound(first, ys.end(), hi);
      ++change[static_cast<std::size_t>(first - ys.begin())];
      --change[static_cast<std::size_t>(last - ys.begin())];
    }
  }
  std::int64_t rows = 0, most = 0;
  for (std::size_t k = 0; k < ys.size(); ++k) most = std::max(most, rows += change[k]);
  return static_cast<std::size_t>(most);
}

}  // namespace vx::wing_fea_mesh
