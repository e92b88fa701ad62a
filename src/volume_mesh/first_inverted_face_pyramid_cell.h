// The first prism cell of a layer band with an inverted face pyramid.
//
// Inputs:
//   lower, upper  (N, 3) float64 points of the band's bottom and top, with
//                 the wall's numbering (same row count)
//   faces         packed face table: cell f is face f swept from lower to
//                 upper
// Output:
//   the lowest face id whose cell has a face with a non-positive pyramid to
//   the cell centre (its outward area vector dotted with (face centre - cell
//   centre) is zero, negative or NaN), -1 when there is none. The faces of cell f are its bottom
//   cap (face f on lower, reversed), its top cap (face f on upper) and one
//   side quadrilateral (L[a], L[b], U[b], U[a]) per edge a->b of the face.
//   Face centres, area vectors and cell centres are computed as OpenFOAM
//   computes them (triangles directly, larger faces as triangle fans about
//   the point average; the cell centre as the volume-weighted centre of the
//   face pyramids about the mean of the face centres), so this is the face
//   orientation test of `checkMesh`. A twisted prism can keep a positive
//   total volume while failing it. Cells of fewer than 3 nodes are skipped.
// Raises: ValueError when lower and upper differ in row count; IndexError
// for a face range outside the table or an id outside 0 .. N-1.
#pragma once

#include <cstdint>

#include "front_types.h"

namespace vx::volume_mesh {

std::int64_t first_inverted_face_pyramid_cell(Vec3View lower, Vec3View upper, PackedView faces);

}  // namespace vx::volume_mesh
