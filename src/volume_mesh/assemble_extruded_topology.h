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
//   faces        internal faces in upper-triangular order (by owner cell,
//                then neighbour cell, stable), then boundary faces patch by
//                patch: "innerWall", "outerWall", then "sideWall" or
//                "sideWall1", "sideWall2"; empty patches are left out
//   owner        one owner cell per face; every face points out of its owner
//   neighbour    one neighbour cell per internal face, above its owner
//   patches      name and consecutive face ids of every non-empty patch
//
// `before_faces` runs once the 2-D mode is set up and before any face is
// made (the caller prints its progress line there). In 2-D mode an open edge
// whose mean wall y lies on neither extreme y plane raises ValueError.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "side_face_templates.h"
#include "surface_mesh.h"

namespace vx::vm {

void assemble_extruded_topology(const Packed& faces, std::int64_t n_base, std::int64_t n_layers,
                                const SideFaceTemplates& templates, std::span<const double> wall_y, bool mesh_2d,
                                const std::function<void()>& before_faces, ExtrudedMesh& mesh);

}  // namespace vx::vm
