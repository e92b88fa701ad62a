#include "symmetry_axis_index.h"

#include <string>

#include "common/errors.h"

namespace vx::volume_mesh {

int symmetry_axis_index(std::string_view axis) {
  if (axis == "x") return 0;
  if (axis == "y") return 1;
  if (axis == "z") return 2;
  vx::value_error("Invalid symmetry axis '" + std::string(axis) + "'. Choose from x, y, z.");
}

}  // namespace vx::volume_mesh
