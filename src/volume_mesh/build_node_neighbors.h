// One-ring neighbour lists from the unique surface edges.
//
// Inputs:
//   n_nodes       number of nodes (no rows when <= 0)
//   unique_edges  E pairs (a, b) of node ids in 0 .. n_nodes-1
// Output:
//   packed table with max(n_nodes, 0) rows: for every edge in order, b is
//   appended to row a, then a to row b (rows in edge order, not sorted, not
//   deduplicated; a self edge (a, a) lists a twice in row a).
// Raises: ValueError for a negative id, IndexError for an id >= n_nodes.
#pragma once

#include <array>
#include <span>

#include "front_types.h"

namespace vx::volume_mesh {

Packed build_node_neighbors(std::int64_t n_nodes, std::span<const std::array<std::int64_t, 2>> unique_edges);

}  // namespace vx::volume_mesh
