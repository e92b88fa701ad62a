#include "build_internal_edge_pairs.h"

#include <algorithm>

namespace vx::volume_mesh {

std::vector<std::int64_t> build_internal_edge_pairs(std::span<const EdgeKey> unique_edges,
                                                    const Packed& edge_to_faces) {
  std::vector<std::int64_t> rows;
  const std::size_t n = std::min(unique_edges.size(), edge_to_faces.rows());
  std::size_t count = 0;
  for (std::size_t e = 0; e < n; ++e) count += edge_to_faces.row_size(e) == 2 ? 1 : 0;
  rows.reserve(4 * count);
  for (std::size_t e = 0; e < n; ++e) {
    auto adj = edge_to_faces.row(e);
    if (adj.size() != 2) continue;
    rows.insert(rows.end(), {unique_edges[e][0], unique_edges[e][1], adj[0], adj[1]});
  }
  return rows;
}

}  // namespace vx::volume_mesh
