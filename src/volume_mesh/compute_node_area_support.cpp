#include "compute_node_area_support.h"

#include "common/parallel.h"
#include "node_rows_check.h"

namespace vx::volume_mesh {

std::vector<double> compute_node_area_support(std::int64_t n_nodes, PackedView node_to_faces,
                                              std::span<const double> face_areas) {
  detail::check_node_rows(n_nodes, node_to_faces);
  const std::size_t n = static_cast<std::size_t>(n_nodes);
  std::vector<double> out(n, 0.0);
  const std::int64_t* off = node_to_faces.offsets;
  const std::int64_t* idx = node_to_faces.indices;
  const double* A = face_areas.data();
  parallel_for(n, kGrain, [&](std::size_t begin, std::size_t stop) {
  for (std::size_t v = begin; v < stop; ++v) {
    const std::int64_t start = off[v];
    const std::int64_t end = off[v + 1];
    if (start >= end) continue;
    detail::check_range("node_to_faces", v, start, end, node_to_faces.n_indices);
    for (std::int64_t p = start; p < end; ++p) detail::check_id("face", idx[p], face_areas.size(), "faces");
    double s = A[idx[start]];
    for (std::int64_t p = start + 1; p < end; ++p) s += A[idx[p]];
    out[v] = s;
  }
  });
  return out;
}

}  // namespace vx::volume_mesh
