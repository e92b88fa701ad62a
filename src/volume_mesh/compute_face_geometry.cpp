#include "compute_face_geometry.h"

#include <cmath>

#include "common/parallel.h"
#include "front_checks.h"

namespace vx::volume_mesh {

FaceGeometry compute_face_geometry(Vec3View points, PackedView faces) {
  const std::size_t n_faces = faces.rows();
  FaceGeometry out;
  out.normals = Vec3Array(n_faces);
  out.areas.assign(n_faces, 0.0);
  const double* P = points.xyz;
  const std::int64_t* off = faces.offsets;
  const std::int64_t* idx = faces.indices;
  double* nrm = out.normals.xyz.data();

  parallel_for(n_faces, kGrain, [&](std::size_t begin, std::size_t stop) {
  for (std::size_t f = begin; f < stop; ++f) {
    const std::int64_t start = off[f];
    const std::int64_t end = off[f + 1];
    double ax = 0.0, ay = 0.0, az = 0.0;
    if (start < end) {
      detail::check_range("face", f, start, end, faces.n_indices);
      for (std::int64_t p = start; p < end; ++p) detail::check_id("point", idx[p], points.rows, "points");
      for (std::int64_t p = start; p < end; ++p) {
        const double* a = P + 3 * idx[p];
        const double* b = P + 3 * idx[p + 1 < end ? p + 1 : start];
        ax += a[1] * b[2] - a[2] * b[1];
        ay += a[2] * b[0] - a[0] * b[2];
        az += a[0] * b[1] - a[1] * b[0];
      }
    }
    ax *= 0.5;
    ay *= 0.5;
    az *= 0.5;
    const double mag = std::sqrt(ax * ax + ay * ay + az * az);
    out.areas[f] = mag;
    if (mag > 1e-14) {
      nrm[3 * f] = ax / mag;
      nrm[3 * f + 1] = ay / mag;
      nrm[3 * f + 2] = az / mag;
    }
  }
  });
  return out;
}

}  // namespace vx::volume_mesh
