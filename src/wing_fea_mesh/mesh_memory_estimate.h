// Peak memory of one wingbox mesh run, estimated from its counts before any
// work that grows with them (the rib stations first), so that a run that
// cannot fit is refused at once instead of failing after minutes of work.
//
//   wingbox_grid_for(n_ribs, n_spars, total_elements_target) -> g
//     the grid counts the run's own layout makes from its controls: n_ribs
//     rib stations after the root plane, the element distribution of these
//     counts (resolve_element_distribution.h); a wing break moves a station,
//     it adds none
//
//   estimate_mesh_memory(g, max_abs_coordinate, station_rows, text_kept) -> {nodes, elements, bytes}
//     g                   the grid counts (build_wingbox_shell_mesh.h)
//     max_abs_coordinate  largest |x|, |y| or |z| of the wing surface: no
//                         node lies further out, which bounds the width of
//                         the coordinates in the file text
//     station_rows        the most rows a station's cut of the projection
//                         table holds (largest_station_cut of
//                         slice_projection_triangles.h); 0 while the
//                         stations are not placed yet (the section
//                         envelopes take no memory of their own)
//     text_kept           whether a file may have to be kept in memory
//                         until the commit: one rewritten in place where
//                         no temporary can be made beside it (a folder the
//                         run may not write)
//     nodes               distinct nodes of the mesh (grid points that
//                         coincide on a degenerate surface only lower it)
//     elements            quadrilaterals of the four families
//     bytes               the memory the run takes beyond what it holds
//                         before its rib stations, at its largest: the
//                         largest of the stages' live sets (rib stations;
//                         projection; skin grids and node registry; file
//                         text; result), each counting what earlier stages
//                         leave alive; the file text at the writers' own
//                         bound of it (formats/nastran_bdf.h,
//                         formats/tecplot_dat.h), the larger file's once,
//                         three times with text_kept; and 4 MB and
//                         1/256 more for what the run takes beside its
//                         tables; -1 beyond 62 bits
//   Reserved but untouched memory counts as the address-space limit counts
//   it, so the estimate also bounds the resident memory.
#pragma once

#include <cstdint>

#include "wing_fea_mesh/build_wingbox_shell_mesh.h"

namespace vx::wing_fea_mesh {

struct MeshMemoryEstimate {
  std::int64_t nodes;
  std::int64_t elements;
  std::int64_t bytes;
};

WingboxGrid wingbox_grid_for(std::int32_t n_ribs, std::int32_t n_spars, std::int32_t total_elements_target);

MeshMemoryEstimate estimate_mesh_memory(const WingboxGrid& g, double max_abs_coordinate, std::int64_t station_rows,
                                        bool text_kept = false);

}  // namespace vx::wing_fea_mesh
