// Coordinate index of a symmetry axis letter.
//
// The symmetry plane is a coordinate plane through the origin named by its
// normal axis: "x" (x = 0), "y" (y = 0) or "z" (z = 0).
//
// Input:  axis text
// Output: 0, 1 or 2
// Raises: ValueError "Invalid symmetry axis '<axis>'. Choose from x, y, z."
#pragma once

#include <string_view>

namespace vx::volume_mesh {

int symmetry_axis_index(std::string_view axis);

}  // namespace vx::volume_mesh
