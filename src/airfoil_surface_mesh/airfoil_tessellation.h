// OpenVSP tessellation of the airfoil model for a surface-cell budget.
//
// The base budget of 120 cells is 117 chordwise points ("Tess_W") plus 3
// end-cap points ("CapUMinTess"); both scale linearly with budget / 120,
// round half to even and keep at least 20 and 1.
//
// Inputs:  surf_mesh_cells  surface-cell budget (double, any value)
// Output:  AirfoilTessellation {tess_w, cap_u_min_tess}, whole-number doubles
// Raises:  ValueError "cannot convert float NaN to integer" for a NaN budget,
//          OverflowError "cannot convert float infinity to integer" for an
//          infinite one
#pragma once

namespace vx::airfoil_surface_mesh {

struct AirfoilTessellation {
  double tess_w;
  double cap_u_min_tess;
};

AirfoilTessellation airfoil_tessellation(double surf_mesh_cells);

}  // namespace vx::airfoil_surface_mesh
