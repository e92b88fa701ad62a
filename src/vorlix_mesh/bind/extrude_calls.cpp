// The driver's road into the marching engine, by name at call time.
#include "extrude_calls.h"

#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/late_bound.h"
#include "extrude_layers.h"

namespace vx::py {

py::object surface_vertices_to_host(const SurfaceValue& s) {
  if (s.native) return vec3_to_host(s.native->vertices);
  return s.vertices;
}

py::object surface_faces_to_host(const SurfaceValue& s) {
  if (s.native) return packed_to_host(s.native->faces);
  return s.faces;
}

ExtrudedValue call_extrude_layers(const SurfaceValue& surface, const ExtrudeKeywords& k) {
  py::object f = global(VX_NAME("extrude_layers"));
  ExtrudedValue out;
  if (is_function_of(f.ptr(), def_extrude_layers)) {
    ExtrudeArgs a = bind_extrude_keywords(k);
    ExtrudeRun run = call_native(def_extrude_layers, [&] { return run_extrude_layers(surface, a); });
    out.native = std::make_shared<vm::ExtrudedMesh>(std::move(run.mesh));
    out.stats = std::move(run.stats);
    return out;
  }
  py::object vertices = surface_vertices_to_host(surface);
  py::object faces = surface_faces_to_host(surface);
  py::object result =
      f(vertices, faces, py::arg("n_layers") = k.n_layers, py::arg("total_distance") = k.total_distance,
        py::arg("d0") = k.d0, py::arg("hyperbolic_sweeps") = k.hyperbolic_sweeps,
        py::arg("neighbor_rings") = k.neighbor_rings, py::arg("diffuse_start") = k.diffuse_start,
        py::arg("non_orth_tol") = k.non_orth_tol, py::arg("symmetry_axis") = k.symmetry_axis,
        py::arg("symmetry_decay_length") = k.symmetry_decay_length, py::arg("mesh_2d") = k.mesh_2d,
        py::arg("verbose") = k.verbose);
  py::tuple items = unpack_exactly(result, 6);
  out.points = items[0];
  out.foam_faces = items[1];
  out.owner = items[2];
  out.neighbour = items[3];
  out.patches = items[4];
  out.stats = items[5];
  return out;
}

}  // namespace vx::py
