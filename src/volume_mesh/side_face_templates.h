// Node order of the faces between and beside the prism cells of the march,
// decided once on the first layer.
//
// Inputs:
//   faces          F oriented wall faces (packed wall point ids)
//   points         stacked levels, at least levels 0 and 1: (>= 2n, 3)
//   n_base         n, points per level
//   unique_edges   E edge keys (a, b), a < b
//   edge_to_faces  E rows of face ids, ascending
//   reverses       the single-face orientation test: given point ids and a
//                  first-layer cell centre, does it reverse the ids?
// Outputs:
//   first_layer_cell_centers   (F, 3): mean of each face's level-0 and
//                              level-1 points
//   SideFaceTemplates::internal  one per edge with exactly two faces
//   SideFaceTemplates::boundary  one per edge with exactly one face
//   SideFaceTemplates::interface_flip  F flags: the face lifted to level 1
//                              takes the reversed order
// A template's `flip` is true when the side quad (a0, b0, b0 + n, a0 + n)
// had to be reversed to point out of the first-layer cell of f0.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/packed.h"
#include "connectivity.h"

namespace vx::volume_mesh {

struct InternalTemplate {
  std::int64_t a0, b0, f0, f1;
  bool flip;
};

struct BoundaryTemplate {
  std::int64_t a0, b0, f0;
  bool flip;
};

struct SideFaceTemplates {
  std::vector<InternalTemplate> internal;
  std::vector<BoundaryTemplate> boundary;
  std::vector<std::uint8_t> interface_flip;
};

using OrientTest = std::function<bool(std::span<const std::int64_t> ids, const double* center)>;

Vec3Array first_layer_cell_centers(const Packed& faces, const Vec3Array& points, std::int64_t n_base);

SideFaceTemplates build_side_face_templates(const Packed& faces, std::int64_t n_base,
                                            std::span<const EdgeKey> unique_edges,
                                            const Packed& edge_to_faces, const Vec3Array& centers,
                                            const OrientTest& reverses);

}  // namespace vx::volume_mesh
