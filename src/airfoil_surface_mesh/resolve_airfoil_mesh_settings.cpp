/*
 * Splits a total cell target into a surface-cell budget and a layer count whose product tracks the
 * target.
 */
#include "resolve_airfoil_mesh_settings.h"

#include <cmath>

#include "common/errors.h"

namespace vx::airfoil_surface_mesh {

AirfoilMeshSettings resolve_airfoil_mesh_settings(double n) {
  // Written as a negation so that a NaN target fails here too.
  if (!(n >= 1.0)) value_error("mesh_cells must be >= 1.");
  constexpr double base_surface_cell_budget = 120.0;
  constexpr double base_extrusion_layers = 50.0;
  constexpr double base_total_cells = base_surface_cell_budget * base_extrusion_layers;
  // For n = 24000, s = 2, giving 240 and 100; for n = 1, s ≈ 0.013, giving ceil(1.55) = 2 and
  // ceil(0.65) = 1.
  const double scale = std::sqrt(n / base_total_cells);
  return {std::fmax(1.0, std::ceil(base_surface_cell_budget * scale)),
          std::fmax(1.0, std::ceil(base_extrusion_layers * scale))};
}

}  // namespace vx::airfoil_surface_mesh
