// The values handed along the volume road: the wall surface from the reader
// to the engine, the engine's keywords from the driver, and the extruded
// mesh from the engine to the writer. Each is native while our own
// functions pass it on, or the host objects a host-provided function gave.
#pragma once

#include <memory>

#include "volume_mesh/surface_mesh.h"
#include "vorlix_mesh/function.h"

namespace vx::py {

// A wall surface: native when `native` is set, otherwise the host objects
// `vertices` and `faces` as a (possibly host-provided) reader returned them.
struct SurfaceValue {
  std::shared_ptr<vm::Plot3DSurface> native;
  py::object vertices;
  py::object faces;
};

// The eleven keyword arguments the driver passes to `extrude_layers`, as
// host objects (n_layers, hyperbolic_sweeps, neighbor_rings host ints;
// total_distance, d0, diffuse_start, non_orth_tol host floats;
// symmetry_axis, symmetry_decay_length as given; mesh_2d, verbose bools).
struct ExtrudeKeywords {
  py::object n_layers, total_distance, d0, hyperbolic_sweeps, neighbor_rings, diffuse_start, non_orth_tol,
      symmetry_axis, symmetry_decay_length, mesh_2d, verbose;
};

// What `extrude_layers` returned: native when `native` is set (our engine
// ran), otherwise the first five host values of the 6-tuple. `stats` is
// always the host mapping (the same object the engine returned).
struct ExtrudedValue {
  std::shared_ptr<vm::ExtrudedMesh> native;
  py::object points, foam_faces, owner, neighbour, patches;
  py::object stats;
};

}  // namespace vx::py
