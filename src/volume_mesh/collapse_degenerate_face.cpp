#include "collapse_degenerate_face.h"

#include <cmath>

namespace vx::volume_mesh {

double row_distance(const PointRows& pts, std::int64_t a, std::int64_t b) {
  const double* p = pts.row(static_cast<std::size_t>(a));
  const double* q = pts.row(static_cast<std::size_t>(b));
  double s = 0.0;
  for (std::size_t k = 0; k < pts.width; ++k) {
    double d = p[k] - q[k];
    s += d * d;
  }
  return std::sqrt(s);
}

void collapse_degenerate_face(std::span<const std::int64_t> face, const PointRows& pts, double tol,
                              std::vector<std::int64_t>& out) {
  out.clear();
  for (std::int64_t vid : face) {
    bool duplicate = false;
    for (std::int64_t uid : out) {
      if (row_distance(pts, vid, uid) <= tol) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) out.push_back(vid);
  }
  if (out.size() > 1 && out.front() == out.back()) out.pop_back();
}

}  // namespace vx::volume_mesh
