// Edge connectivity bundle of a polygon surface (see connectivity.h).
//
// Inputs:  n_nodes  number of nodes (rows of node_to_faces / node_to_edges)
//          faces    F rows of node ids in [0, n_nodes) (checked by the caller)
// Output:  the bundle; linear in n_nodes plus the number of face entries
//          (one hash lookup per face edge, lists filled by counting).
#pragma once

#include <cstdint>

#include "connectivity.h"

namespace vx::volume_mesh {

Connectivity build_connectivity(std::int64_t n_nodes, const Packed& faces);

}  // namespace vx::volume_mesh
