// extrude_layers: the layer marching engine as a module function.
//
// The host entry binds the thirteen arguments, runs the march on packed
// native data and returns the 6-tuple of host objects. The driver reaches
// the same engine through `call_extrude_layers` (extrude_calls.h), which
// keeps the surface and the mesh native.
#pragma once

#include "volume_mesh/extrude_layers.h"
#include "vorlix_mesh/function.h"
#include "extrude_values.h"

namespace vx::py {

extern const FuncDef def_extrude_layers;

// The arguments of one march as `extrude_layers` receives them after binding.
struct ExtrudeArgs {
  py::handle n_layers;  // exactly int
  double total_distance = 0.0;
  double d0 = 0.0;
  py::handle hyperbolic_sweeps;  // exactly int
  py::handle neighbor_rings;     // exactly int
  py::handle diffuse_start;
  double non_orth_tol = 65.0;
  py::handle symmetry_axis;
  py::handle symmetry_decay_length;
  py::handle mesh_2d;
  py::handle verbose;
};

struct ExtrudeRun {
  vm::ExtrudedMesh mesh;
  py::dict stats;
};

// Run our own engine on `surface` (native, or host vertices / faces that are
// converted when first needed).
ExtrudeRun run_extrude_layers(const SurfaceValue& surface, const ExtrudeArgs& args);

// The host form of a mesh: points (float64 array), faces (list of lists),
// owner and neighbour (int64 arrays), patches (dict of lists).
py::object extruded_points_to_host(const vm::ExtrudedMesh& m);
py::object extruded_faces_to_host(const vm::ExtrudedMesh& m);
py::object extruded_owner_to_host(const vm::ExtrudedMesh& m);
py::object extruded_neighbour_to_host(const vm::ExtrudedMesh& m);
py::object extruded_patches_to_host(const vm::ExtrudedMesh& m);

}  // namespace vx::py
