// Peak memory of one wingbox mesh run, estimated from its counts before
// anything is projected, so that a run that cannot fit is refused at once
// instead of failing after minutes of work.
//
//   estimate_mesh_memory(g, max_abs_coordinate) -> {nodes, elements, bytes}
//     g                   the grid counts (build_wingbox_shell_mesh.h)
//     max_abs_coordinate  largest |x|, |y| or |z| of the wing surface: no
//                         node lies further out, which bounds the width of
//                         the coordinates in the file text
//     nodes               distinct nodes of the mesh (grid points that
//                         coincide on a degenerate surface only lower it)
//     elements            quadrilaterals of the four families
//     bytes               the larger of the two peaks: while the nodes are
//                         registered (rib traces, skin grids, registry table,
//                         node and element tables) and while a file is
//                         written (traces, node and element tables, the
//                         file's text three times: as built, as the host's
//                         string and as the encoded bytes); -1 beyond 62 bits
#pragma once

#include <cstdint>

#include "wing_fea_mesh/build_wingbox_shell_mesh.h"

namespace vx::wing_fea_mesh {

struct MeshMemoryEstimate {
  std::int64_t nodes;
  std::int64_t elements;
  std::int64_t bytes;
};

MeshMemoryEstimate estimate_mesh_memory(const WingboxGrid& g, double max_abs_coordinate);

}  // namespace vx::wing_fea_mesh
