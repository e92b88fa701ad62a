// OpenFOAM faces, owners, neighbours and patches of the stacked prism cells.
//
// Inputs:
//   faces        F oriented wall faces (packed wall point ids), outward
//   n_base       n, points per level; point k*n + v is wall point v at level k
//   n_layers     N; cell L*F + f is the prism of face f in layer L
//   templates    side-face templates and interface flags (side_face_templates.h)
//   wall_y       the wall y coordinates (n,), read in 2-D mode only
//   mesh_2d      open-edge side faces go to "sideWall1" / "sideWall2" by the
//                wall y of their edge instead of "sideWall"
// Outputs (into `mesh`):
//   layout       the prism layout the face tables are made from (the tables
//                themselves are left empty; see below)
//   patches      name and consecutive face ids of every non-empty patch
//
// The face tables of the layout, in file order:
//   faces        internal faces in upper-triangular order (by owner cell,
//                then neighbour cell, stable), then boundary faces patch by
//                patch: "innerWall", "outerWall", then "sideWall" or
//                "sideWall1", "sideWall2"; empty patches are left out
//   owner        one owner cell per face; every face points out of its owner
//   neighbour    one neighbour cell per internal face, above its owner
//
// `before_faces` runs once the 2-D mode is set up and before any face is
// made (the caller prints its progress line there). In 2-D mode an open edge
// whose mean wall y lies on neither extreme y plane raises ValueError.
//
//   layout_section_count(layout)       sections of the tables: one per layer
//                                      of internal faces, then the boundary
//   layout_section(layout, s, tables)  section s as tables of its own: face
//                                      rows (offsets from 0), owners and
//                                      (internal sections) neighbours
//   materialize_tables(mesh)           the whole tables into `mesh`, the
//                                      layout dropped; nothing when no
//                                      layout is set
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "side_face_templates.h"
#include "surface_mesh.h"

namespace vx::volume_mesh {

struct PrismLayout {
  Packed faces;  // the oriented wall faces
  std::int64_t n = 0, N = 0, F = 0;
  SideFaceTemplates templates;
  // Internal templates grouped by owner face f0, by neighbour face f1 within
  // a group: templates.internal[order[k]], k in by_owner_start[f] .. [f + 1].
  std::vector<std::int64_t> by_owner_start, order;
  // Per open edge: 0 "sideWall" (3-D), 1 "sideWall1", 2 "sideWall2".
  std::vector<std::uint8_t> side_plane;
  bool mesh_2d = false;
  std::size_t n_internal = 0, n_all = 0, n_ids = 0;
  bool narrow = true;  // every label fits int32
};

struct FaceTables {
  LabelRows faces;
  Labels owner;
  Labels neighbour;
};

// `faces` and `templates` move into the layout.
void assemble_extruded_topology(Packed faces, std::int64_t n_base, std::int64_t n_layers,
                                SideFaceTemplates templates, std::span<const double> wall_y, bool mesh_2d,
                                const std::function<void()>& before_faces, ExtrudedMesh& mesh);

std::size_t layout_section_count(const PrismLayout& layout);
void layout_section(const PrismLayout& layout, std::size_t section, FaceTables& out);
void materialize_tables(ExtrudedMesh& mesh);

}  // namespace vx::volume_mesh
