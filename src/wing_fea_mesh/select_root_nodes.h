// Clamped root nodes of the wingbox shell mesh.
//
//   select_root_nodes(mesh, y_root, full_span) fills mesh.root_node_ids with
//   the ids, ascending, of the nodes whose y lies within
//   1e-6 * max(1, full_span) of y_root (bound included).
#pragma once

#include "wing_fea_mesh/wingbox_shell_mesh.h"

namespace vx::wing_fea_mesh {

void select_root_nodes(WingboxShellMesh& mesh, double y_root, double full_span);

}  // namespace vx::wing_fea_mesh
