#include "apply_symmetry_plane_constraint.h"

#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/parallel.h"

namespace vx::volume_mesh {

Vec3Array apply_symmetry_plane_constraint(Vec3View points, Vec3View normals, int idx, double decay_length) {
  if (decay_length <= 0.0) vx::value_error("symmetry_decay_length must be > 0");
  if (points.rows != normals.rows) {
    vx::value_error("vertices and node_normals must have the same number of rows (" + std::to_string(points.rows) +
                    " and " + std::to_string(normals.rows) + ")");
  }
  const double decay_len = decay_length < 1e-14 ? 1e-14 : decay_length;
  const double far_dist = 4.0 * decay_len;
  const std::size_t n = normals.rows;
  Vec3Array out(n);
  const double* P = points.xyz;
  const double* N = normals.xyz;
  double* M = out.xyz.data();
  parallel_for(n, kGrain, [&](std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    const double dist = std::fabs(P[3 * i + idx]);
    const double q = dist / decay_len;
    double factor = 1.0 - std::exp(-(q * q));
    if (dist >= far_dist) factor = 1.0;
    if (dist <= 1e-14) factor = 0.0;
    double r[3] = {N[3 * i], N[3 * i + 1], N[3 * i + 2]};
    r[idx] *= factor;
    const double mag = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    if (mag > 1e-14) {
      M[3 * i] = r[0] / mag;
      M[3 * i + 1] = r[1] / mag;
      M[3 * i + 2] = r[2] / mag;
    }  // otherwise the row stays (0, 0, 0)
  }
  });
  return out;
}

}  // namespace vx::volume_mesh
