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

}  // namespace vx::wing_fea_mesh
