#include "compute_layer_cell_centers.h"

#include "common/parallel.h"
#include "front_checks.h"

namespace vx::volume_mesh {

Vec3Array compute_layer_cell_centers(Vec3View lower, Vec3View upper, PackedView faces) {
  const std::size_t n_faces = faces.rows();
  Vec3Array centers(n_faces);
  const std::size_t n_points = lower.rows < upper.rows ? lower.rows : upper.rows;
  const double* L = lower.xyz;
  const double* U = upper.xyz;
  const std::int64_t* off = faces.offsets;
  const std::int64_t* idx = faces.indices;
  double* C = centers.xyz.data();
  parallel_for(n_faces, kGrain, [&](std::size_t begin, std::size_t stop) {
  for (std::size_t f = begin; f < stop; ++f) {
    const std::int64_t start = off[f];
    const std::int64_t end = off[f + 1];
    if (start >= end) continue;
    detail::check_range("face", f, start, end, faces.n_indices);
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (std::int64_t p = start; p < end; ++p) {
      const std::int64_t v = idx[p];
      detail::check_id("point", v, n_points, "points");
      sx += (L[3 * v] + U[3 * v]);
      sy += (L[3 * v + 1] + U[3 * v + 1]);
      sz += (L[3 * v + 2] + U[3 * v + 2]);
    }
    const double inv_count = 1.0 / (2.0 * static_cast<double>(end - start));
    C[3 * f] = sx * inv_count;
    C[3 * f + 1] = sy * inv_count;
    C[3 * f + 2] = sz * inv_count;
  }
  });
  return centers;
}

}  // namespace vx::volume_mesh
