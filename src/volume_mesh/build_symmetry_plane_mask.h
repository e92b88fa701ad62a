// Nodes on a coordinate symmetry plane.
//
// Inputs:
//   vertices  (N, 3) float64 points
//   idx       coordinate index of the plane's normal axis (0, 1, 2)
//   tol       tolerance, or nullptr for 1e-12 * max(1, largest |coordinate
//             idx|) (a NaN largest value gives 1e-12)
// Output:
//   N flags, 1 where |vertices[i][idx]| <= tol
// Raises: ValueError when tol is nullptr and there is no point (maximum of
// an empty column).
#pragma once

#include <cstdint>
#include <vector>

#include "front_types.h"

namespace vx::volume_mesh {

std::vector<std::uint8_t> build_symmetry_plane_mask(Vec3View vertices, int idx, const double* tol);

}  // namespace vx::volume_mesh
