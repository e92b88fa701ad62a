// Area support of each node: the sum of the areas of its incident faces.
//
// Inputs:
//   n_nodes        number of nodes (>= 0)
//   node_to_faces  packed table with at least n_nodes rows of face ids
//   face_areas     F face areas
// Output:
//   (n_nodes,) sums in row order (a face listed twice counts twice); 0.0 for
//   a node without faces.
// Raises: ValueError for n_nodes < 0, IndexError for too few rows or a face
// id outside 0 .. F-1.
#pragma once

#include <span>
#include <vector>

#include "front_types.h"

namespace vx::volume_mesh {

std::vector<double> compute_node_area_support(std::int64_t n_nodes, PackedView node_to_faces,
                                              std::span<const double> face_areas);

}  // namespace vx::volume_mesh
