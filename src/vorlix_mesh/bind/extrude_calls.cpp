// The driver's road into the marching engine, by name at call time.
#include "extrude_calls.h"

#include "../convert.h"
#include "../late_bound.h"
#include "extrude_layers.h"

namespace vx::py {
namespace {

// The binding's own conversions, for arguments that arrive without a host
// call: exact integers and reals through float().
void require_exact_int(py::handle obj, const char* name) {
  if (!PyLong_CheckExact(obj.ptr())) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "int",
                 Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
  }
}

double real_of(py::handle obj) {
  if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

}  // namespace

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
    // Argument binding as a host call would do it: reals first, then the
    // exact-integer tests.
    ExtrudeArgs a;
    try {
      a.total_distance = real_of(k.total_distance);
      a.d0 = real_of(k.d0);
      a.non_orth_tol = real_of(k.non_orth_tol);
    } catch (...) {
      // A failed conversion is the engine's own binding error (a complex
      // d0, say): it carries the engine's traceback entry.
      set_error_from_current_exception();
      add_traceback("vorlix_mesh.extrude_layers", def_extrude_layers.unit, 1);
      throw py::error_already_set();
    }
    require_exact_int(k.n_layers, "n_layers");
    require_exact_int(k.hyperbolic_sweeps, "hyperbolic_sweeps");
    require_exact_int(k.neighbor_rings, "neighbor_rings");
    a.n_layers = k.n_layers;
    a.hyperbolic_sweeps = k.hyperbolic_sweeps;
    a.neighbor_rings = k.neighbor_rings;
    a.diffuse_start = k.diffuse_start;
    a.symmetry_axis = k.symmetry_axis;
    a.symmetry_decay_length = k.symmetry_decay_length;
    a.mesh_2d = k.mesh_2d;
    a.verbose = k.verbose;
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
