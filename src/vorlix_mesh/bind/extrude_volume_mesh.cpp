// extrude_volume_mesh: one run from a Plot3D surface file to an OpenFOAM
// polyMesh directory.
//
// The run resolves its controls the way the host would (float(), int(),
// truth tests, format(), str(), pathlib), prints the "[config]" report and
// the surface counts, and hands the data from the reader to the engine and
// from the engine to the writer by name. While those names hold our own
// functions the surface and the mesh stay packed C++ data end to end; a
// host replacement gets and returns host objects.
#include "extrude_volume_mesh.h"

#include <iterator>
#include <string_view>

#include "common/errors.h"
#include "common/pyformat.h"
#include "vorlix_mesh/late_bound.h"
#include "compute_d0.h"
#include "extrude_calls.h"
#include "vorlix_mesh/convert.h"
#include "host_values.h"
#include "surface_calls.h"
#include "write_openfoam_polymesh.h"

namespace vx::py {
namespace {

namespace vd = volume_mesh::volume_defaults;

consteval std::size_t at(std::string_view name) { return param_index(extrude_volume_mesh_params, name); }

bool int_less_than_one(py::handle i) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return overflow < 0 || (overflow == 0 && v < 1);
}

std::string seconds_since(double t0) { return format_float(perf_counter() - t0, ".2f"); }

// What the reader gave back.
struct SurfaceRead {
  SurfaceValue surface;
  py::object n_deg, n_merged_components, n_merged_polygons;
};

// `read_plot3d_surface(input, collapsed_edge_poly_count=count)`: our own
// reader gives a native surface; a host replacement's five values are kept
// as it returned them.
SurfaceRead read_surface(py::handle input, py::handle count) {
  py::object f = global(VX_NAME("read_plot3d_surface"));
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
  if (is_function_of(f.ptr(), def_read_plot3d_surface) && !overflow) {
    SurfaceRead r;
    r.surface.native = std::make_shared<volume_mesh::Plot3DSurface>(call_read_plot3d_surface(input, n));
    r.n_deg = py::int_(r.surface.native->n_degenerate_faces);
    r.n_merged_components = py::int_(r.surface.native->n_merged_components);
    r.n_merged_polygons = py::int_(r.surface.native->n_merged_polygons);
    return r;
  }
  py::tuple t = unpack_exactly(f(input, py::arg("collapsed_edge_poly_count") = count), 5);
  SurfaceRead r;
  r.surface.vertices = t[0];
  r.surface.faces = t[1];
  r.n_deg = t[2];
  r.n_merged_components = t[3];
  r.n_merged_polygons = t[4];
  return r;
}

struct FaceCounts {
  py::object n_tri, n_quad, n_poly;
};

// Faces with exactly 3 entries, exactly 4, more than 4: one pass each over
// the faces, in that order, taking len() of every face.
FaceCounts count_faces(const SurfaceValue& s) {
  if (s.native) {
    long long n3 = 0, n4 = 0, n5 = 0;
    const Packed& f = s.native->faces;
    for (std::size_t i = 0; i < f.rows(); ++i) {
      std::size_t k = f.row_size(i);
      n3 += k == 3;
      n4 += k == 4;
      n5 += k > 4;
    }
    return {py::int_(n3), py::int_(n4), py::int_(n5)};
  }
  auto count = [&](auto keep) {
    long long n = 0;
    py::object it = steal(PyObject_GetIter(s.faces.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
      py::object face = py::reinterpret_steal<py::object>(item);
      Py_ssize_t k = PyObject_Length(face.ptr());
      if (k < 0) throw py::error_already_set();
      n += keep(k);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::int_(n);
  };
  py::object n3 = count([](Py_ssize_t k) { return k == 3; });
  py::object n4 = count([](Py_ssize_t k) { return k == 4; });
  py::object n5 = count([](Py_ssize_t k) { return k > 4; });
  return {n3, n4, n5};
}

py::object host_length(py::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return py::int_(n);
}

// len(faces)
py::object face_total(const SurfaceValue& s) {
  if (s.native) return py::int_(static_cast<long long>(s.native->faces.rows()));
  return host_length(s.faces);
}

void print_symmetry_line(const Args& a) {
  Line line;
  line << "[config] symmetry damping=";
  if (truthy(a[at("mesh_2d")])) {
    line << "ignored in 2d_mesh mode";
  } else if (a[at("sym_axis")].is_none()) {
    line << "disabled";
  } else if (a[at("sym_decay")].is_none()) {
    line << "enabled (axis=";
    line.plain(a[at("sym_axis")]) << ", decay=auto: 0.5 * max|axis-coordinate|)";
  } else {
    line << "enabled (axis=";
    line.plain(a[at("sym_axis")]) << ", decay=";
    line.formatted(a[at("sym_decay")], ".12g") << ")";
  }
  line.print();
}

py::object impl(const Args& a) {
  if (a[at("L")].is_none()) vx::value_error("extrude_volume_mesh requires `L`.");
  const double t_start = perf_counter();
  const bool verbose = !truthy(a[at("quiet")]);

  py::object count = host_int(a[at("collapsed_edge_poly_count")]);
  if (int_less_than_one(count)) vx::value_error("collapsed_edge_poly_count must be >= 1");
  py::object ref_chord = host_float(a[at("ref_chord")]);
  if (PyFloat_AS_DOUBLE(ref_chord.ptr()) <= 0.0) vx::value_error("ref_chord must be > 0");

  // First-cell height: given, or estimated.
  py::object d0;
  if (!a[at("d0")].is_none()) {
    d0 = host_float(a[at("d0")]);
    Line line;
    line << "[config] d0=";
    line.formatted(d0, ".6e") << " m (user-prescribed)";
    line.print();
  } else if (!a[at("y_plus")].is_none() && !a[at("mach_number")].is_none() && !a[at("reynolds_number")].is_none()) {
    py::object y_plus = host_float(a[at("y_plus")]);
    py::object mach = host_float(a[at("mach_number")]);
    py::object reynolds = host_float(a[at("reynolds_number")]);
    d0 = call_compute_d0(PyFloat_AS_DOUBLE(y_plus.ptr()), PyFloat_AS_DOUBLE(mach.ptr()),
                         PyFloat_AS_DOUBLE(reynolds.ptr()), PyFloat_AS_DOUBLE(ref_chord.ptr()));
    Line line;
    line << "[config] y_plus=";
    line.plain(a[at("y_plus")]) << ", mach_number=";
    line.plain(a[at("mach_number")]) << ", reynolds_number=";
    line.plain(a[at("reynolds_number")]) << ", ref_chord=";
    line.plain(ref_chord) << " -> d0=";
    line.formatted(d0, ".6e") << " m";
    line.print();
  } else {
    vx::value_error("Provide either `d0` or `y_plus`, `mach_number`, and `reynolds_number`.");
  }

  py::object diffuse_start =
      a[at("diffuse_start")].is_none()
          ? py::float_(vd::diffuse_start_per_ref_chord * PyFloat_AS_DOUBLE(ref_chord.ptr()))
          : host_float(a[at("diffuse_start")]);
  if (PyFloat_AS_DOUBLE(diffuse_start.ptr()) <= 0.0) vx::value_error("diffuse_start must be > 0");

  // The rest of the "[config]" block, whatever `quiet` holds.
  print_line("[config] extrusion setup");
  (Line() << "[config] input=").plain(a[at("input")]).print();
  (Line() << "[config] out_dir=").plain(a[at("out_dir")]).print();
  (Line() << "[config] collapsed_edge_poly_count=").plain(count).print();
  {
    Line line;
    line << "[config] layers=";
    line.plain(a[at("N")]) << ", L=";
    line.formatted(a[at("L")], ".12g") << ", d0=";
    line.formatted(d0, ".12g");
    line.print();
  }
  {
    Line line;
    line << "[config] hyperbolic controls: sweeps=";
    line.plain(a[at("hyperbolic_sweeps")]) << ", relax=1.0, neighbor_rings=";
    line.plain(a[at("neighbor_rings")]) << ", smoothing_onset_distance=";
    line.formatted(diffuse_start, ".12g") << " m, diffuse_ramp_length=";
    line.formatted(diffuse_start, ".12g") << " m";
    line.print();
  }
  {
    Line line;
    line << "[config] non_orth_tol=";
    line.formatted(host_float(a[at("non_orth_tol")]), ".12g") << " deg";
    line.print();
  }
  print_symmetry_line(a);
  print_line(truthy(a[at("mesh_2d")]) ? "[config] 2d_mesh=True" : "[config] 2d_mesh=False");
  (Line() << "[config] quiet=").plain(a[at("quiet")]).print();

  // Load.
  double t_stage = perf_counter();
  if (verbose) print_line("[main] loading Plot3D mesh");
  SurfaceRead read = read_surface(a[at("input")], count);
  const double runtime_load_s = perf_counter() - t_stage;
  if (verbose) print_line("[timing] load Plot3D: " + seconds_since(t_start) + " s");

  FaceCounts fc = count_faces(read.surface);
  // int(N) * len(faces), in that order.
  py::object n_int = host_int(a[at("N")]);
  py::object n_faces = face_total(read.surface);
  py::object total_cells = steal(PyNumber_Multiply(n_int.ptr(), n_faces.ptr()));
  {
    Line line;
    line << "Number of surface faces: ";
    line.plain(n_faces) << " (quad=";
    line.plain(fc.n_quad) << ", tri=";
    line.plain(fc.n_tri) << ", poly=";
    line.plain(fc.n_poly) << ", degenerated=";
    line.plain(read.n_deg) << ")";
    line.print();
  }
  {
    Line line;
    line << "[surface] merged collapsed-edge triangle fans: components=";
    line.plain(read.n_merged_components) << ", polygons=";
    line.plain(read.n_merged_polygons);
    line.print();
  }
  (Line() << "Total mesh cells: ").plain(total_cells).print();

  // March; the keyword values are made at the call, in keyword order.
  if (verbose) print_line("[main] extruding layers");
  ExtrudeKeywords kw;
  kw.n_layers = host_int(a[at("N")]);
  kw.total_distance = host_float(a[at("L")]);
  kw.d0 = d0;
  kw.hyperbolic_sweeps = host_int(a[at("hyperbolic_sweeps")]);
  kw.neighbor_rings = host_int(a[at("neighbor_rings")]);
  kw.diffuse_start = host_float(diffuse_start);
  kw.non_orth_tol = host_float(a[at("non_orth_tol")]);
  kw.symmetry_axis = py::reinterpret_borrow<py::object>(a[at("sym_axis")]);
  kw.symmetry_decay_length = py::reinterpret_borrow<py::object>(a[at("sym_decay")]);
  kw.mesh_2d = py::bool_(truthy(a[at("mesh_2d")]));
  kw.verbose = py::bool_(verbose);
  ExtrudedValue mesh = call_extrude_layers(read.surface, kw);
  // Free a native wall surface before writing; host faces are kept for the
  // second count of the result.
  const long long native_rows = read.surface.native ? static_cast<long long>(read.surface.native->faces.rows()) : -1;
  py::object host_faces = read.surface.faces;
  read.surface = SurfaceValue{};

  // Write.
  t_stage = perf_counter();
  call_write_openfoam_polymesh(a[at("out_dir")], mesh, verbose);
  const double runtime_write_s = perf_counter() - t_stage;
  if (verbose) print_line("[timing] write polyMesh: " + seconds_since(t_start) + " s");
  py::object stats = mesh.stats;
  mesh = ExtrudedValue{};

  (Line() << "Wrote OpenFOAM polyMesh to: ").plain(resolved_text(a[at("out_dir")])).print();

  py::dict result_dict;
  py::object result = result_dict;
  result_dict["input"] = resolved_text(a[at("input")]);
  result_dict["out_dir"] = resolved_text(a[at("out_dir")]);
  result_dict["surface_faces"] = native_rows >= 0 ? py::int_(native_rows) : host_length(host_faces);
  result_dict["surface_triangles"] = fc.n_tri;
  result_dict["surface_quads"] = fc.n_quad;
  result_dict["surface_polygons"] = fc.n_poly;
  result_dict["surface_degenerated_faces"] = read.n_deg;
  result_dict["collapsed_edge_poly_count"] = count;
  result_dict["surface_merged_triangle_components"] = read.n_merged_components;
  result_dict["surface_merged_polygons"] = read.n_merged_polygons;
  result_dict["total_mesh_cells"] = total_cells;
  result_dict["stats"] = stats;
  result_dict["runtime_load_s"] = py::float_(runtime_load_s);
  result_dict["runtime_write_s"] = py::float_(runtime_write_s);
  result_dict["runtime_total_s"] = py::float_(perf_counter() - t_start);
  return result;
}

}  // namespace

extern const FuncDef def_extrude_volume_mesh{
    .name = "extrude_volume_mesh",
    .params = {std::begin(extrude_volume_mesh_params), std::end(extrude_volume_mesh_params)},
    .doc = sectioned_doc(
               "Generate an OpenFOAM volume mesh directly from the compiled API.",
               {{"`input`", "multi-block ASCII Plot3D surface file, relative to the current directory."},
                {"`out_dir`", "output polyMesh directory, created with its missing parents."},
                {"`collapsed_edge_poly_count`",
                 "number of polygons made from each collapsed-edge triangle fan (at least 1)."},
                {"`L`", "total march distance; required."},
                {"`d0`", "first extrusion step; when None it is estimated from `y_plus`, `mach_number`, "
                         "`reynolds_number` and `ref_chord`."},
                {"`y_plus`, `mach_number`, `reynolds_number`", "target y+, Mach number and Reynolds number of the "
                                                               "first-cell height estimate."},
                {"`ref_chord`", "reference chord in metres (positive); `diffuse_start` defaults to 0.02 times it."},
                {"`N`", "number of layers."},
                {"`hyperbolic_sweeps`", "explicit normal-smoothing sweeps of each layer's first attempt; every retry adds "
                                        "two."},
                {"`neighbor_rings`", "neighbour ring depth of the normal smoothing in each layer's first attempt; every "
                                     "retry removes one, down to 1."},
                {"`diffuse_start`", "march distance at which the smoothing starts (positive); None for 0.02 times "
                                    "`ref_chord`."},
                {"`non_orth_tol`", "largest accepted non-orthogonality of a layer, in degrees; a layer still above it "
                                   "after its retries is kept and reported."},
                {"`sym_axis`", "axis of the symmetry plane at axis = 0, or None for no symmetry damping."},
                {"`sym_decay`", "decay length of the symmetry damping; None for the automatic length."},
                {"`mesh_2d`", "2-D mode: keep every y coordinate fixed and march in x and z only."},
                {"`quiet`", "silence the progress and timing lines; the configuration report, the surface counts, "
                            "the march's warnings and the closing line always print."}},
               {"writes the five polyMesh files into `out_dir` and returns a dict of fifteen entries: input, "
                "out_dir, surface face counts (faces, triangles, quads, polygons, degenerated faces), "
                "collapsed_edge_poly_count, merged fan counts, total_mesh_cells, the march stats and the load, "
                "write and total run times in seconds."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_extrude_volume_mesh);

}  // namespace vx::py
