// Surface-cell budget and extrusion-layer count of the airfoil route for a
// total cell target.
//
// The base is 120 surface cells times 50 extrusion layers = 6000 cells; both
// scale with s = sqrt(n / 6000) so that their product stays close to n:
// surface = max(1, ceil(120 s)), layers = max(1, ceil(50 s)).
//
// Inputs:  n  total cell target (double; the host's integer of the user value)
// Output:  AirfoilMeshSettings {surf_mesh_cells, extrusion_layers}, whole-number
//          doubles (surface >= 2, layers >= 1)
// Raises:  ValueError "mesh_cells must be >= 1." for n < 1
#pragma once

namespace vx::airfoil_surface_mesh {

struct AirfoilMeshSettings {
  double surf_mesh_cells;
  double extrusion_layers;
};

AirfoilMeshSettings resolve_airfoil_mesh_settings(double n);

}  // namespace vx::airfoil_surface_mesh
