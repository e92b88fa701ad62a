// The volume road between the driver, the marching engine and the writer.
//
// `extrude_volume_mesh` hands the surface from the reader to `extrude_layers`
// and the mesh from `extrude_layers` to `write_openfoam_polymesh`, each by
// name at call time. While the names hold our own functions the data stays
// native end to end (no Python lists of millions of faces); when the host
// rebinds one of them, the data crosses as the host objects the functions'
// contracts describe, and objects returned by a host function are passed on
// unchanged where the next callee is a host function too.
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

// `extrude_layers(vertices, faces, **keywords)` through the module
// namespace; a host result must unpack into exactly six values.
ExtrudedValue call_extrude_layers(const SurfaceValue& surface, const ExtrudeKeywords& keywords);

// Host objects of a native surface / mesh (for host-provided callees).
py::object surface_vertices_to_host(const SurfaceValue& s);
py::object surface_faces_to_host(const SurfaceValue& s);

}  // namespace vx::py
