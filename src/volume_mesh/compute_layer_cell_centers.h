// Centre of every prism cell of a layer band.
//
// Inputs:
//   lower, upper  (N, 3) float64 points of the band's bottom and top (row
//                 counts may differ; ids must be rows of both)
//   faces         packed face table
// Output:
//   (F, 3), F = faces.rows(): row f the mean of face f's nodes on both
//   layers, sum(L[v] + U[v]) * (1 / (2 k)); (0, 0, 0) for an empty face.
// Raises: IndexError for a face range outside the table or an id outside
// both point arrays.
#pragma once

#include "front_types.h"

namespace vx::volume_mesh {

Vec3Array compute_layer_cell_centers(Vec3View lower, Vec3View upper, PackedView faces);

}  // namespace vx::volume_mesh
