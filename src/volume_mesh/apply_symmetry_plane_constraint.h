// Damping of node normals towards a coordinate symmetry plane.
//
// Inputs:
//   points        (N, 3) float64 points at which the normals sit
//   normals       (N, 3) float64 normals
//   idx           coordinate index of the plane's normal axis (0, 1, 2)
//   decay_length  damping length (> 0)
// Output:
//   new (N, 3) normals: component idx multiplied per point by
//   1 - exp(-(d / L)^2), d = |points[i][idx]|, L = max(decay_length, 1e-14),
//   the factor being 1 where d >= 4 L and 0 where d <= 1e-14; then every row
//   of length > 1e-14 is normalised and every other row (NaN included) is
//   set to (0, 0, 0).
// Raises: ValueError "symmetry_decay_length must be > 0" for decay_length
// <= 0 (a NaN passes), ValueError when the two arrays differ in row count.
#pragma once

#include "front_types.h"

namespace vx::volume_mesh {

Vec3Array apply_symmetry_plane_constraint(Vec3View points, Vec3View normals, int idx, double decay_length);

}  // namespace vx::volume_mesh
