#include "compute_layer_cell_volumes.h"

#include "common/parallel.h"
#include "front_checks.h"

namespace vx::volume_mesh {
namespace {

// Signed volume of the tetrahedron (origin, a, b, c): a . (b x c) / 6.
inline double tet(const double* a, const double* b, const double* c) {
  return (a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
          a[2] * (b[0] * c[1] - b[1] * c[0])) /
         6.0;
}

}  // namespace

std::vector<double> compute_layer_cell_volumes(Vec3View lower, Vec3View upper, PackedView faces) {
  if (lower.rows != upper.rows) vx::value_error("lower_layer and upper_layer must have the same number of points");
  if (faces.n_offsets == 0) return {};
  const std::size_t n_faces = faces.rows();
  std::vector<double> volumes(n_faces, 0.0);
  const double* L = lower.xyz;
  const double* U = upper.xyz;
  const std::int64_t* off = faces.offsets;
  const std::int64_t* idx = faces.indices;
  parallel_for(n_faces, kGrain, [&](std::size_t begin, std::size_t stop) {
  for (std::size_t f = begin; f < stop; ++f) {
    std::int64_t start = 0, end = 0;
    if (!detail::band_cell_row(off, idx, faces.n_indices, f, lower.rows, start, end)) continue;
    const std::int64_t v0 = idx[start];
    double volume = 0.0;
    for (std::int64_t p = start + 1; p < end - 1; ++p) {
      const std::int64_t v1 = idx[p];
      const std::int64_t v2 = idx[p + 1];
      volume += tet(U + 3 * v0, U + 3 * v1, U + 3 * v2);
      volume += tet(L + 3 * v0, L + 3 * v2, L + 3 * v1);
    }
    for (std::int64_t p = start; p < end; ++p) {
      const std::int64_t v1 = idx[p];
      const std::int64_t v2 = p + 1 < end ? idx[p + 1] : idx[start];
      volume += tet(L + 3 * v1, L + 3 * v2, U + 3 * v2);
      volume += tet(L + 3 * v1, U + 3 * v2, U + 3 * v1);
    }
    volumes[f] = volume;
  }
  });
  return volumes;
}

}  // namespace vx::volume_mesh
