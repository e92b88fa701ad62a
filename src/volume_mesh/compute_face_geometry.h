// Face normals and areas of a polygon surface.
//
// Inputs:
//   points  (N, 3) float64 point coordinates
//   faces   packed table of F faces, each a list of point ids (any length)
// Output:
//   FaceGeometry.normals  (F, 3) unit normals by the right-hand rule on each
//                         face's order; (0, 0, 0) where the area <= 1e-14
//   FaceGeometry.areas    (F,) face areas (length of the area vector)
// The area vector is half the sum of the cross products of consecutive
// points (last pairs with first), taken about the origin as the points stand.
// Raises: IndexError for an id outside 0 .. N-1 or a face range outside the
// table.
#pragma once

#include "front_types.h"

namespace vx::volume_mesh {

FaceGeometry compute_face_geometry(Vec3View points, PackedView faces);

}  // namespace vx::volume_mesh
