// Order undirected edges into one open chain of nodes.
//
// Inputs:  edges  (a, b) pairs in any direction
// Output:  out    the chain's nodes from its end with the smaller id to the
//                 other end; returns false (out unspecified) when the edges
//                 are empty, a node has a degree other than 1 or 2 (a
//                 repeated edge counts twice, a self edge adds its node
//                 twice), there are not exactly two ends, or the walk
//                 between them branches. Edges apart from the path through
//                 the two ends (closed loops) are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "connectivity.h"

namespace vx::volume_mesh {

bool order_open_boundary_chain(std::span<const EdgeKey> edges, std::vector<std::int64_t>& out);

}  // namespace vx::volume_mesh
