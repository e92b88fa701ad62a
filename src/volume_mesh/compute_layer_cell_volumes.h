// Signed volume of every prism cell of a layer band.
//
// Inputs:
//   lower, upper  (N, 3) float64 points of the band's bottom and top, with
//                 the wall's numbering (same row count)
//   faces         packed face table: cell f is face f swept from lower to
//                 upper
// Output:
//   F = faces.rows() volumes: the caps fanned from each face's first node
//   (top in face order, bottom with the last two corners swapped) and one
//   side quadrilateral per edge split along its L[v1]-U[v2] diagonal, summed
//   as origin tetrahedra in that order; positive when the face's right-hand
//   normal points from lower to upper; 0.0 for faces of fewer than 3 nodes.
// Raises: ValueError "lower_layer and upper_layer must have the same number
// of points"; IndexError for a face range outside the table or an id
// outside 0 .. N-1.
#pragma once

#include <vector>

#include "front_types.h"

namespace vx::volume_mesh {

std::vector<double> compute_layer_cell_volumes(Vec3View lower, Vec3View upper, PackedView faces);

}  // namespace vx::volume_mesh
