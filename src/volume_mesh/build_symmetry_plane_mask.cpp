#include "build_symmetry_plane_mask.h"

#include <cmath>

#include "common/errors.h"

namespace vx::volume_mesh {

std::vector<std::uint8_t> build_symmetry_plane_mask(Vec3View vertices, int idx, const double* tol) {
  const std::size_t n = vertices.rows;
  const double* P = vertices.xyz;
  double t;
  if (tol != nullptr) {
    t = *tol;
  } else {
    if (n == 0) vx::value_error("zero-size array to reduction operation maximum which has no identity");
    // Largest |coordinate|; a NaN wins, as in the array library's maximum.
    double scale = std::fabs(P[idx]);
    for (std::size_t i = 1; i < n && !std::isnan(scale); ++i) {
      const double c = std::fabs(P[3 * i + idx]);
      if (c > scale || std::isnan(c)) scale = c;
    }
    t = scale > 1.0 ? 1e-12 * scale : 1e-12;
  }
  std::vector<std::uint8_t> mask(n, 0);
  for (std::size_t i = 0; i < n; ++i) mask[i] = std::fabs(P[3 * i + idx]) <= t ? 1 : 0;
  return mask;
}

}  // namespace vx::volume_mesh
