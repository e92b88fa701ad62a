// Shared argument checks of the per-node kernels that read node_to_faces.
#pragma once

#include <string>

#include "front_checks.h"
#include "front_types.h"

namespace vx::volume_mesh::detail {

inline void check_node_rows(std::int64_t n_nodes, PackedView node_to_faces) {
  if (n_nodes < 0) vx::value_error("negative dimensions are not allowed");
  if (node_to_faces.rows() < static_cast<std::size_t>(n_nodes)) {
    vx::index_error("node_to_faces has " + std::to_string(node_to_faces.rows()) + " rows, fewer than n_nodes = " +
                    std::to_string(n_nodes));
  }
}

}  // namespace vx::volume_mesh::detail
