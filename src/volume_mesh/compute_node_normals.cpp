#include "compute_node_normals.h"

#include <cmath>
#include <string>

#include "common/parallel.h"
#include "node_rows_check.h"

namespace vx::volume_mesh {

Vec3Array compute_node_normals(std::int64_t n_nodes, PackedView node_to_faces, Vec3View face_normals,
                               const double* face_areas, std::size_t n_face_areas) {
  detail::check_node_rows(n_nodes, node_to_faces);
  const std::size_t n_faces = face_normals.rows;
  if (face_areas != nullptr && n_face_areas != n_faces) {
    vx::value_error("face_areas has " + std::to_string(n_face_areas) + " entries but face_normals has " +
                    std::to_string(n_faces) + " rows");
  }
  const std::size_t n = static_cast<std::size_t>(n_nodes);
  Vec3Array out(n);
  const std::int64_t* off = node_to_faces.offsets;
  const std::int64_t* idx = node_to_faces.indices;
  const double* N = face_normals.xyz;

  parallel_for(n, kGrain, [&](std::size_t begin, std::size_t stop) {
  for (std::size_t v = begin; v < stop; ++v) {
    const std::int64_t start = off[v];
    const std::int64_t end = off[v + 1];
    if (start >= end) continue;  // stays zero, becomes (0, 0, 1) below
    detail::check_range("node_to_faces", v, start, end, node_to_faces.n_indices);
    for (std::int64_t p = start; p < end; ++p) detail::check_id("face", idx[p], n_faces, "faces");

    double* row = out.row(v);
    bool mean = face_areas == nullptr;
    if (!mean) {
      double wsum = 0.0, sx = 0.0, sy = 0.0, sz = 0.0;
      for (std::int64_t p = start; p < end; ++p) {
        const double a = face_areas[idx[p]];
        // max(a, 1e-14) with NaN passed through, as the array library's maximum does.
        const double floored = (std::isnan(a) || a > 1e-14) ? a : 1e-14;
        const double w = 1.0 / floored;
        const double* nf = N + 3 * idx[p];
        if (p == start) {
          wsum = w;
          sx = w * nf[0];
          sy = w * nf[1];
          sz = w * nf[2];
        } else {
          wsum += w;
          sx += w * nf[0];
          sy += w * nf[1];
          sz += w * nf[2];
        }
      }
      if (wsum > 1e-14) {
        row[0] = sx / wsum;
        row[1] = sy / wsum;
        row[2] = sz / wsum;
      } else {
        mean = true;  // also for a NaN sum
      }
    }
    if (mean) {
      const double* n0 = N + 3 * idx[start];
      double sx = n0[0], sy = n0[1], sz = n0[2];
      for (std::int64_t p = start + 1; p < end; ++p) {
        const double* nf = N + 3 * idx[p];
        sx += nf[0];
        sy += nf[1];
        sz += nf[2];
      }
      const double count = static_cast<double>(end - start);
      row[0] = sx / count;
      row[1] = sy / count;
      row[2] = sz / count;
    }
  }
  });

  parallel_for(n, kGrain, [&](std::size_t begin, std::size_t stop) {
  for (std::size_t v = begin; v < stop; ++v) {
    double* row = out.row(v);
    const double mag = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
    if (mag > 1e-14) {
      row[0] /= mag;
      row[1] /= mag;
      row[2] /= mag;
    } else {
      row[0] = 0.0;
      row[1] = 0.0;
      row[2] = 1.0;
    }
  }
  });
  return out;
}

}  // namespace vx::volume_mesh
