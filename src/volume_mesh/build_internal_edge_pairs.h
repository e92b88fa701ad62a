// Internal edge-pair table.
//
// Inputs:  unique_edges   E edge keys (a, b)
//          edge_to_faces  E rows of face ids
// Output:  flat rows [a, b, f0, f1], 4 values per row, one per edge whose
//          row of faces holds exactly two entries (f0, f1 in that row's
//          order), in edge-id order
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "connectivity.h"

namespace vx::volume_mesh {

std::vector<std::int64_t> build_internal_edge_pairs(std::span<const EdgeKey> unique_edges, const Packed& edge_to_faces);

}  // namespace vx::volume_mesh
