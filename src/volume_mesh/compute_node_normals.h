// Node normals from the normals of the incident faces.
//
// Inputs:
//   n_nodes        number of nodes (>= 0)
//   node_to_faces  packed table with at least n_nodes rows; row v lists the
//                  faces of node v (a face once per occurrence)
//   face_normals   (F, 3) face unit normals (zero rows for degenerate faces)
//   face_areas     F face areas, or nullptr for the plain mean
//   n_face_areas   length of face_areas (must equal F when given)
// Output:
//   (n_nodes, 3) unit node normals; (0, 0, 1) where the average has length
//   <= 1e-14 (or NaN) and for nodes without faces.
// With areas each face weighs 1 / max(area, 1e-14) (NaN areas give NaN
// weights); when the weights sum to <= 1e-14 (or NaN) the plain mean is used.
// Sums run in row order, starting from the first entry.
// Raises: ValueError for n_nodes < 0 or mismatched face arrays, IndexError
// for too few rows or a face id outside 0 .. F-1.
#pragma once

#include "front_types.h"

namespace vx::volume_mesh {

Vec3Array compute_node_normals(std::int64_t n_nodes, PackedView node_to_faces, Vec3View face_normals,
                               const double* face_areas, std::size_t n_face_areas);

}  // namespace vx::volume_mesh
