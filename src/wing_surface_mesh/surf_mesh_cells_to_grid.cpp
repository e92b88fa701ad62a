#include "surf_mesh_cells_to_grid.h"

#include <cmath>

#include "common/errors.h"

namespace vx::wing_surface_mesh {

namespace {
double at_least_one(double x) { return std::fmax(1.0, std::nearbyint(x)); }
}  // namespace

SpanTipChord surf_mesh_cells_to_grid(double ratio) {
  if (ratio < 0.0) type_error("type complex doesn't define __round__ method");
  const double s = std::pow(ratio, 0.5);
  return {at_least_one(40.0 * s), at_least_one(5.0 * s), at_least_one(60.0 * s)};
}

}  // namespace vx::wing_surface_mesh
