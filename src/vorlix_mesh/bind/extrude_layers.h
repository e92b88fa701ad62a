// extrude_layers: the layer marching engine as a module function.
//
// The host entry binds the thirteen arguments, runs the march on packed
// native data and returns the 6-tuple of host objects. The driver reaches
// the same engine through `call_extrude_layers` (extrude_calls.h), which
// keeps the surface and the mesh native.
#pragma once

#include "volume_mesh/extrude_layers.h"
#include "volume_mesh/volume_defaults.h"
#include "vorlix_mesh/function.h"
#include "extrude_values.h"

namespace vx::py {

extern const FuncDef def_extrude_layers;

// The arguments of one march as `extrude_layers` receives them after binding.
struct ExtrudeArgs {
  py::handle n_layers;  // exactly int
  double total_distance = vm::volume_defaults::total_distance;
  double d0 = vm::volume_defaults::d0;
  py::handle hyperbolic_sweeps;  // exactly int
  py::handle neighbor_rings;     // exactly int
  py::handle diffuse_start;
  double non_orth_tol = vm::volume_defaults::non_orth_tol;
  py::handle symmetry_axis;
  py::handle symmetry_decay_length;
  py::handle mesh_2d;
  py::handle verbose;
};

// The driver's keywords bound as a host call of `extrude_layers` binds them:
// the reals converted first (a failure, a complex d0 say, is the engine's
// own binding error with its traceback entry), then the exact-int tests.
// The handles of the result borrow from `keywords`.
ExtrudeArgs bind_extrude_keywords(const ExtrudeKeywords& keywords);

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
