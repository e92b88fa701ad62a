/*
 * Turns a surface-cell budget into the two tessellation counts, each scaled from a base of 120
 * cells and floored.
 */
#include "airfoil_tessellation.h"

#include <cmath>

#include "common/round_to_integer.h"

namespace vx::airfoil_surface_mesh {

namespace {

double rounded_at_least(double x, double least) { return std::fmax(least, round_to_integer(x)); }

}  // namespace

AirfoilTessellation airfoil_tessellation(double surf_mesh_cells) {
  constexpr double base_tess_w = 117.0;
  constexpr double base_cap_u_min_tess = 3.0;
  // For a budget of 12, scale is 0.1, giving 11.7 → 12 → 20 points chordwise and 0.3 → 0 → 1 at
  // the end cap.
  const double scale = surf_mesh_cells / (base_tess_w + base_cap_u_min_tess);
  const double tess_w = rounded_at_least(base_tess_w * scale, 20.0);
  return {tess_w, rounded_at_least(base_cap_u_min_tess * scale, 1.0)};
}

}  // namespace vx::airfoil_surface_mesh
