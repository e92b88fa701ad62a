// generate_wing_fea_mesh: a wing STL surface becomes a rib, spar and skin
// quadrilateral shell mesh, written as Nastran bulk data and as Tecplot.
//
// The run converts its arguments the way the host does (int(), float(),
// str(), format()), reaches the layout and projection functions by name at
// the moment of each call, and prints six "[vorlix_mesh]" lines, each flushed
// at once. The surface, its projection table and the control points are
// NumPy arrays that the C++ code reads in place. While the names hold our
// own functions, the path normalisation, the STL read, the section envelopes,
// the station cuts and the guide-point projections run their C++ entries
// directly (the per-station and per-guide-point work); the one-off scalar
// steps (control checks, rib stations, element counts, table and corner
// arrays) call the bound function, which converts its arguments exactly as
// a host call does. The skin grids, the node registry and the
// quadrilaterals are C++ throughout, and the mesh goes packed to the file
// text unless a writer was rebound by the host. Before the rib stations the
// run's peak memory is estimated from the counts and a run that cannot fit
// is refused with MemoryError (and again before the projection, with the
// counts the layout functions gave and the longest station cut of the
// projection table); a stage that still runs out, from the STL read on,
// raises a MemoryError naming the stage, the STL and (once they are known)
// the counts. Paths whose bytes are no UTF-8 are used as the host names them
// (os.fsencode), and lines and messages show the host's str of them
// unchanged. Every loop whose length grows with the counts or with the
// STL surface looks for Ctrl-C every few milliseconds of work, NumPy
// conversions of a surface included (made a block of rows at a time).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/memory_limit.h"
#include "common/pyformat.h"
#include "common/stop_check.h"
#include "formats/nastran_bdf.h"
#include "wing_fea_mesh/build_wingbox_shell_mesh.h"
#include "wing_fea_mesh/fill_skin_grid.h"
#include "wing_fea_mesh/mesh_memory_estimate.h"
#include "wing_fea_mesh/project_upper_lower_from_prepared.h"
#include "wing_fea_mesh/projection_table.h"
#include "wing_fea_mesh/section_bounds.h"
#include "wing_fea_mesh/select_root_nodes.h"
#include "wing_fea_mesh/skin_layers.h"
#include "wing_fea_mesh/slice_projection_triangles.h"
#include "wing_fea_mesh/guide_x.h"
#include "wing_fea_mesh/spar_lines.h"
#include "wing_fea_mesh/station_spar_x.h"
#include "wing_fea_mesh/structural_tip_y.h"
#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/late_bound.h"
#include "host_values.h"
#include "shell_mesh_writers.h"
#include "wing_fea_calls.h"

namespace vx::py {

extern const FuncDef def_validate_wingbox_inputs, def_resolve_rib_y_stations, def_resolve_element_distribution,
    def_prepare_projection_triangles, def_collect_triangle_vertices, def_section_x_bounds, def_section_z_bounds,
    def_slice_projection_triangles, def_project_upper_lower_from_prepared, def_project_upper_lower;

namespace {

enum Param : std::size_t {
  kWingStl,
  kNRibs,
  kNSpars,
  kTarget,
  kSpan,
  kBreak,
  kChordStart,
  kChordEnd,
  kOutBdf,
  kOutDat,
  kThickness,
};

// ---- host conversions -------------------------------------------------------

// str(obj) as UTF-8 for the lines and messages; a path's undecodable bytes
// (lone surrogates) stay in it, so that the host shows the path as its own
// str() of it would appear.
std::string text_of(py::handle obj) { return utf8_keeping_surrogates(steal(PyObject_Str(obj.ptr()))); }

py::object item(py::handle mapping, const char* key) {
  return steal(PyObject_GetItem(mapping.ptr(), py::str(key).ptr()));
}

// One progress line, printed whole and flushed at once.
void print_flushed(const std::string& line) {
  py::object text = str_from_utf8(line);
  py::dict kwargs;
  kwargs["flush"] = py::bool_(true);
  py::tuple args = py::make_tuple(text);
  steal(PyObject_Call(builtin(Builtin::print), args.ptr(), kwargs.ptr()));
}

std::string f6(double x) { return format_float(x, ".6f"); }

const double* data_of(py::handle array) {
  return static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
}
npy_intp dim_of(py::handle array, int k) { return PyArray_DIM(reinterpret_cast<PyArrayObject*>(array.ptr()), k); }

// What the module name of `def` holds now, and whether that is still our
// own function. The per-station and per-guide-point calls take their C++
// entry only when it is ours and the data is already in the packed form
// that entry reads; any other data goes through the function object, whose
// binding converts and refuses it exactly as a host call does.
struct Callee {
  py::object fn;
  bool own;
};

Callee callee(const FuncDef& def) {
  py::object f = global(def.name);
  const bool own = is_function_of(f.ptr(), def);
  return {std::move(f), own};
}

// A (min, max) pair from a section-bounds function: the objects as returned
// and their float values.
struct Bounds {
  py::object lo_obj, hi_obj;
  double lo = 0.0, hi = 0.0;
};

// `_section_x_bounds` / `_section_z_bounds` (column 0 / 2) by name; our own
// runs its kernel straight on a float64 (n, 3) control-point array.
Bounds section_bounds_by_name(const FuncDef& def, int column, py::handle control_points, double y, double span) {
  Callee f = callee(def);
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(control_points.ptr());
  if (f.own && PyArray_CheckExact(control_points.ptr()) && PyArray_NDIM(a) == 2 && PyArray_TYPE(a) == NPY_DOUBLE &&
      PyArray_DIM(a, 1) > column && PyArray_ISCARRAY_RO(a) && PyArray_ISNBO(PyArray_DESCR(a)->byteorder)) {
    const auto [lo, hi] = call_native(def, [&] {
      return wing_fea_mesh::section_bounds(static_cast<const double*>(PyArray_DATA(a)),
                                static_cast<std::size_t>(PyArray_DIM(a, 0)),
                                PyArray_DIM(a, 1), 1, y, span, column, &check_interrupt);
    });
    return {py::float_(lo), py::float_(hi), lo, hi};
  }
  py::tuple t = unpack_exactly(f.fn(control_points, py::float_(y), py::float_(span)), 2);
  Bounds b{t[0], t[1]};
  b.lo = host_float_of(b.lo_obj.ptr());
  b.hi = host_float_of(b.hi_obj.ptr());
  return b;
}

// ---- projection tables ---------------------------------------------------------

// A new host array holding `v`, copied a block at a time with a look for
// Ctrl-C between blocks: a station's cut of a large surface may hold
// millions of rows.
py::object float64_to_host_checked(const std::vector<double>& v) {
  double* out = nullptr;
  py::object array = new_float64({static_cast<std::int64_t>(v.size())}, &out);
  for (std::size_t begin = 0; begin < v.size(); begin += kStopBlock) {
    check_interrupt();
    const std::size_t end = std::min(v.size(), begin + kStopBlock);
    std::memcpy(out + begin, v.data() + begin, (end - begin) * sizeof(double));
  }
  return array;
}

// The fourteen columns of a table, packed.
struct PackedTable {
  std::array<std::vector<double>, wing_fea_mesh::kProjectionColumns> col;
  wing_fea_mesh::ProjectionTableView view() const {
    wing_fea_mesh::ProjectionTableView v;
    for (std::size_t k = 0; k < wing_fea_mesh::kProjectionColumns; ++k) v.col[k] = col[k].data();
    v.n = col[0].size();
    return v;
  }
  py::object to_host() const {
    py::dict d;
    for (std::size_t k = 0; k < wing_fea_mesh::kProjectionColumns; ++k)
      d[py::str(wing_fea_mesh::kProjectionKeys[k])] = float64_to_host_checked(col[k]);
    return d;
  }
};

// A view of a prepared table held by the host when it is exactly what our
// own preparation makes: a dict of the fourteen keys in order, each an
// aligned C-contiguous 1-D float64 array of one common length.
std::optional<wing_fea_mesh::ProjectionTableView> plain_table(py::handle prepared) {
  if (!PyDict_CheckExact(prepared.ptr()) || PyDict_Size(prepared.ptr()) != wing_fea_mesh::kProjectionColumns) return std::nullopt;
  wing_fea_mesh::ProjectionTableView v;
  Py_ssize_t pos = 0, k = 0;
  PyObject *key, *value;
  while (PyDict_Next(prepared.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, wing_fea_mesh::kProjectionKeys[k]) != 0 ||
        !PyArray_CheckExact(value))
      return std::nullopt;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISCARRAY_RO(a) ||
        !PyArray_ISNBO(PyArray_DESCR(a)->byteorder))
      return std::nullopt;
    const auto n = static_cast<std::size_t>(PyArray_DIM(a, 0));
    if (k > 0 && n != v.n) return std::nullopt;
    v.n = n;
    v.col[static_cast<std::size_t>(k++)] = static_cast<const double*>(PyArray_DATA(a));
  }
  return v;
}

// The station table: packed when our own cut made it from a plain table,
// else the host's mapping; a packed table gets its host mapping once, when a
// host projection first needs it.
struct StationTable {
  std::optional<PackedTable> packed;
  py::object host;

  py::handle for_host() {
    if (!host) host = packed->to_host();
    return host;
  }
};

StationTable slice_station(py::handle prepared, double y_loc, double bound_tol) {
  Callee f = callee(def_slice_projection_triangles);
  if (f.own) {
    if (std::optional<wing_fea_mesh::ProjectionTableView> v = plain_table(prepared)) {
      StationTable s;
      s.packed.emplace();
      call_native(def_slice_projection_triangles, [&] {
        std::vector<std::int64_t> keep;
        wing_fea_mesh::slice_projection_rows(v->col[wing_fea_mesh::MIN_Y], v->col[wing_fea_mesh::MAX_Y],
                                             v->col[wing_fea_mesh::DET], v->n, y_loc, bound_tol, 1e-10, keep,
                                             &check_interrupt);
        for (std::size_t k = 0; k < wing_fea_mesh::kProjectionColumns; ++k) {
          std::vector<double>& out = s.packed->col[k];
          out.resize(keep.size());
          for (std::size_t begin = 0; begin < keep.size(); begin += kStopBlock) {
            check_interrupt();
            const std::size_t end = std::min(keep.size(), begin + kStopBlock);
            for (std::size_t i = begin; i < end; ++i) out[i] = v->col[k][keep[i]];
          }
        }
      });
      return s;
    }
  }
  return {std::nullopt, f.fn(prepared, py::float_(y_loc), py::arg("bound_tol") = py::float_(bound_tol))};
}

// ---- skin points ----------------------------------------------------------------

// A skin point as NumPy assigns it into a (3,) trace entry: three values, or
// one value repeated.
void store_point(py::handle point, double* out) {
  py::object a = float64_array_from_host(point);
  const int ndim = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(a.ptr()));
  const npy_intp n = ndim == 0 ? 1 : dim_of(a, 0);
  if (ndim > 1 || (n != 3 && n != 1))
    value_error("could not broadcast input array from shape (" + std::to_string(n) + ",) into shape (3,)");
  const double* v = data_of(a);
  for (int k = 0; k < 3; ++k) out[k] = v[n == 3 ? k : 0];
}

struct Hints {
  py::object lower, upper;  // the section's z bounds as returned
};

// Our own prepared projection on a packed station table. False when fewer
// than two skin layers were found.
bool project_packed(const FuncDef& def, const PackedTable& table, double x, double y, const Hints& hints,
                    double bound_tol, double* top, double* bottom) {
  return call_native(def, [&] {
    std::vector<double> z;
    wing_fea_mesh::prepared_cluster_heights(table.view(), x, y, bound_tol, z, &check_interrupt);
    if (z.size() < 2) return false;
    double lo = 0.0, hi = 0.0;
    const double* lo_p = nullptr;
    const double* hi_p = nullptr;
    if (!hints.lower.is_none()) lo = host_float_of(hints.lower.ptr()), lo_p = &lo;
    if (!hints.upper.is_none()) hi = host_float_of(hints.upper.ptr()), hi_p = &hi;
    auto [lower, upper] = wing_fea_mesh::select_skin_layers(z.data(), z.size(), lo_p, hi_p);
    top[0] = bottom[0] = x;
    top[1] = bottom[1] = y;
    top[2] = z[upper];
    bottom[2] = z[lower];
    return true;
  });
}

// One guide point projected onto both skins: the station table first, the
// whole surface when that gives no pair.
void project_guide_point(StationTable& station, py::handle surface_triangles, double x, double y,
                         const Hints& hints, double bound_tol, double* top, double* bottom) {
  Callee f = callee(def_project_upper_lower_from_prepared);
  const double g[3] = {x, y, 0.0};
  py::object guide;
  if (f.own && station.packed) {
    if (project_packed(def_project_upper_lower_from_prepared, *station.packed, x, y, hints, bound_tol, top, bottom))
      return;
    guide = float64_to_host(g);
  } else {
    guide = float64_to_host(g);
    py::tuple pair = unpack_exactly(f.fn(station.for_host(), guide, py::arg("z_lower_hint") = hints.lower,
                                         py::arg("z_upper_hint") = hints.upper, py::arg("bound_tol") = bound_tol),
                                    2);
    if (!pair[0].is_none() && !pair[1].is_none()) {
      store_point(pair[0], top);
      store_point(pair[1], bottom);
      return;
    }
  }
  py::tuple pair = unpack_exactly(callee(def_project_upper_lower)
                                      .fn(surface_triangles, guide, py::arg("z_lower_hint") = hints.lower,
                                          py::arg("z_upper_hint") = hints.upper),
                                  2);
  store_point(pair[0], top);
  store_point(pair[1], bottom);
}

// Rejects a surface with a NaN or infinite coordinate before anything is
// written (such values would reach both files as "nan"/"inf") and returns
// its largest coordinate magnitude, which bounds every node coordinate and so
// sizes the file text; 0 when the triangles are no number array (the next
// steps report it). One pass in four independent lanes (a single running
// maximum would make the pass over a large surface cost a millisecond),
// with a look for Ctrl-C between blocks.
double finite_surface_extent(py::handle triangles, py::handle stl_path) {
  py::object arr;
  try {
    arr = float64_array_checked(triangles);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
    return 0.0;
  }
  const double* v = data_of(arr);
  const std::size_t n = static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(arr.ptr())));
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  bool finite = true;  // |v| <= DBL_MAX is false for NaN and the infinities
  for (std::size_t begin = 0; begin < n; begin += kStopBlock) {  // blocks of a multiple of 4
    check_interrupt();
    const std::size_t end = std::min(n, begin + kStopBlock);
    std::size_t i = begin;
    for (; i + 4 <= end; i += 4)
      for (int k = 0; k < 4; ++k) {
        const double m = std::fabs(v[i + k]);
        finite &= m <= DBL_MAX;
        lane[k] = m > lane[k] ? m : lane[k];
      }
    for (; i < end; ++i) {
      const double m = std::fabs(v[i]);
      finite &= m <= DBL_MAX;
      lane[0] = m > lane[0] ? m : lane[0];
    }
  }
  if (!finite)
    runtime_error("The wing STL surface has a non-finite (NaN or infinite) coordinate: " + text_of(stl_path));
  return std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
}

// A count from the layout functions that the mesh loops index with.
std::int64_t count_at_least(py::handle obj, std::int64_t least, const char* what) {
  std::int64_t v = int64_of(obj.ptr());
  if (v < least)
    value_error(std::string("`") + what + "` of the element distribution must be at least " + std::to_string(least) +
                ", got " + std::to_string(v) + ".");
  return v;
}

// The stage a run is in, its STL and the counts it works with, for the
// MemoryError of a stage that runs out.
struct RunStage {
  const char* doing = nullptr;  // nullptr: no work that grows with the surface or the counts yet
  bool counted = false;         // `grid` and `need` hold the mesh's counts
  wing_fea_mesh::WingboxGrid grid{};
  wing_fea_mesh::MeshMemoryEstimate need{};
  std::string stl;              // the STL path's text
  std::int64_t triangles = -1;  // the surface's triangles, once known
  // What the process could still take when the counts were first checked:
  // the estimates count everything the run takes from that moment on.
  std::optional<MemoryHeadroom> room;
};

// "wingbox mesh of S span stations, ... elements)", as the messages name a run.
std::string mesh_counts(const wing_fea_mesh::WingboxGrid& g, const wing_fea_mesh::MeshMemoryEstimate& need) {
  return "wingbox mesh of " + std::to_string(g.n_stations) + " span stations, " + std::to_string(g.chord_nodes) +
         " chord nodes and " + std::to_string(g.span_nodes) + " skin rows (about " + std::to_string(need.nodes) +
         " nodes and " + std::to_string(need.elements) + " elements)";
}

// MemoryError, before `doing` starts, when the run's estimated peak memory
// exceeds what this process could still take before its rib stations: such
// a run would otherwise work for minutes and then fail or be killed.
// Otherwise the run enters that stage with these counts. A later check
// measures against the same moment as the first (what the run has taken
// since is part of the estimate, not to be counted twice).
void require_memory_for(RunStage& stage, const char* doing, const wing_fea_mesh::WingboxGrid& g,
                        double max_abs_coordinate, std::int64_t station_rows, bool text_kept) {
  const wing_fea_mesh::MeshMemoryEstimate need =
      wing_fea_mesh::estimate_mesh_memory(g, max_abs_coordinate, station_rows, text_kept);
  if (!stage.room) stage.room = memory_headroom();
  const MemoryHeadroom room = *stage.room;
  if (need.bytes < 0 || static_cast<std::uint64_t>(need.bytes) > room.bytes) {
    const auto gb = [](double bytes) { return format_float(bytes / 1e9, ".1f") + " GB"; };
    const std::string needed = need.bytes < 0 ? "more than " + gb(0x1p62) : gb(static_cast<double>(need.bytes));
    raise(ErrKind::MemoryError,
          "The " + mesh_counts(g, need) + " needs an estimated " + needed + " for its rib stations, node registry, " +
              "element tables and file text; " +
              (room.address_space_limit ? "the address-space limit leaves " : "the memory available is ") +
              gb(static_cast<double>(room.bytes)) + ", so the run stops before " + doing + ".");
  }
  stage.doing = doing;
  stage.counted = true;
  stage.grid = g;
  stage.need = need;
}

// The MemoryError of a stage that ran out (a surface too large for the
// memory left, an allocation beyond the estimate, memory taken by another
// process meanwhile): "Out of memory while preparing the projection table of
// the wing STL '<path>' (N triangles).", or once the counts are known "Out of
// memory while <stage> of the wingbox mesh of ... from the wing STL '<path>'
// (N triangles).". The host's own MemoryError, if any, is its cause.
[[noreturn]] void out_of_memory(const RunStage& stage, py::error_already_set* cause = nullptr) {
  std::string text = "Out of memory while " + std::string(stage.doing);
  text += stage.counted ? " of the " + mesh_counts(stage.grid, stage.need) + " from" : "";
  text += " the wing STL '" + stage.stl + "'";
  if (stage.triangles >= 0)
    text += " (" + std::to_string(stage.triangles) + (stage.triangles == 1 ? " triangle)" : " triangles)");
  raise_with_cause(PyExc_MemoryError, text + ".", cause);
}

// ---- the output paths --------------------------------------------------------------

// Whether two host paths name one file: the same text, or (both existing) the
// same file after links. An error while a path gives its name reaches the
// caller (a path that cannot be named is refused as os.stat refuses it).
bool same_file(py::handle a, py::handle b) {
  py::object x = fs_bytes(a), y = fs_bytes(b);
  if (std::string_view(PyBytes_AS_STRING(x.ptr())) == PyBytes_AS_STRING(y.ptr())) return true;
  struct stat sx, sy;
  return ::stat(PyBytes_AS_STRING(x.ptr()), &sx) == 0 && ::stat(PyBytes_AS_STRING(y.ptr()), &sy) == 0 &&
         sx.st_dev == sy.st_dev && sx.st_ino == sy.st_ino;
}

// Whether this process may make a temporary beside the file at `path`:
// where it may not, the output set keeps the file's text in memory until
// the commit.
bool temporary_possible(py::handle path) {
  py::object folder = fs_bytes(path.attr("parent"));
  return ::faccessat(AT_FDCWD, PyBytes_AS_STRING(folder.ptr()), W_OK | X_OK, AT_EACCESS) == 0;
}

bool is_folder(py::handle path) {
  py::object x = fs_bytes(path);
  struct stat st;
  return ::stat(PyBytes_AS_STRING(x.ptr()), &st) == 0 && S_ISDIR(st.st_mode);
}

// The outputs, refused before either file is touched: an output that is the
// wing STL itself, one file for both outputs, an existing folder.
void check_outputs(py::handle wing_stl_path, py::handle bdf, py::handle dat) {
  const py::handle outputs[2] = {bdf, dat};
  const char* names[2] = {"output_bdf", "output_dat"};
  for (int k = 0; k < 2; ++k) {
    const std::string lead = std::string("`") + names[k] + "` must not name ";
    const std::string path = " (" + text_of(outputs[k]) + ").";
    if (same_file(outputs[k], wing_stl_path)) value_error(lead + "the wing STL file" + path);
    if (k == 1 && same_file(dat, bdf)) value_error(lead + "the same file as `output_bdf`" + path);
    if (is_folder(outputs[k])) value_error(lead + "an existing folder" + path);
  }
}

// ---- the run ------------------------------------------------------------------------

py::object run(const Args& a, RunStage& stage) {
  // First progress line, built while the values convert.
  std::string line = "[vorlix_mesh] Starting wing FEA mesh generation: wing_stl=" + text_of(a[kWingStl]);
  line += ", n_ribs=" + text_of(host_int(a[kNRibs]));
  line += ", n_spars=" + text_of(host_int(a[kNSpars]));
  line += ", target_elements=" + text_of(host_int(a[kTarget]));
  line += ", wing_break=" + f6(host_float_of(a[kBreak].ptr()));
  print_flushed(line);

  // Validation of the controls.
  py::object n_ribs_i = host_int(a[kNRibs]), n_spars_i = host_int(a[kNSpars]);
  py::object target_i = host_int(a[kTarget]);
  py::object chord_start = host_float(a[kChordStart]), chord_end = host_float(a[kChordEnd]);
  py::tuple validated = unpack_exactly(callee(def_validate_wingbox_inputs)
                                           .fn(n_ribs_i, n_spars_i, target_i, a[kSpan], a[kBreak], chord_start,
                                               chord_end),
                                       2);
  py::object wingbox_span = validated[0], wing_break = validated[1];

  // Paths and output directories.
  py::object wing_stl_path = call_as_path(a[kWingStl]);
  if (!truthy(wing_stl_path.attr("is_file")()))
    raise_with_cause(PyExc_FileNotFoundError, "Wing STL file not found: " + text_of(wing_stl_path), nullptr);
  py::object output_dir = wing_stl_path.attr("parent");
  auto output_path = [&](std::size_t p, const char* default_name) {
    if (a[p].is_none()) return steal(PyNumber_TrueDivide(output_dir.ptr(), py::str(default_name).ptr()));
    return call_as_path(a[p]);
  };
  py::object output_bdf_path = output_path(kOutBdf, "wingbox.bdf");
  py::object output_dat_path = output_path(kOutDat, "wingbox.dat");
  check_outputs(wing_stl_path, output_bdf_path, output_dat_path);
  for (py::handle p : {output_bdf_path, output_dat_path})
    p.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

  // The surface, its projection table, the control points and the spans.
  // Our own reader names the file and what it was reading when memory runs
  // out; a host reader's MemoryError is named here.
  stage.stl = text_of(wing_stl_path);
  stage.doing = callee(def_read_stl_triangles).own ? nullptr : "reading";
  py::object surface_triangles = call_read_stl_triangles(wing_stl_path);
  if (PyArray_Check(surface_triangles.ptr()) &&
      PyArray_NDIM(reinterpret_cast<PyArrayObject*>(surface_triangles.ptr())) > 0)
    stage.triangles = dim_of(surface_triangles, 0);
  // Bounds every node coordinate: sizes the file text.
  stage.doing = "checking the coordinates of";
  const double max_abs_coordinate = finite_surface_extent(surface_triangles, wing_stl_path);
  stage.doing = "preparing the projection table of";
  py::object prepared = callee(def_prepare_projection_triangles).fn(surface_triangles);
  stage.doing = "collecting the corner points of";
  py::object control_points = callee(def_collect_triangle_vertices).fn(surface_triangles);
  stage.doing = "finding the span of";
  double y_root = 0.0, y_tip_raw = 0.0;
  std::int64_t n_triangles = 0;
  {
    py::object cp = float64_array_checked(control_points);
    const int ndim = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(cp.ptr()));
    if (ndim != 2)
      index_error("too many indices for array: array is " + std::to_string(ndim) +
                  "-dimensional, but 2 were indexed");
    const npy_intp rows = dim_of(cp, 0), cols = dim_of(cp, 1);
    if (cols < 2) index_error("index 1 is out of bounds for axis 1 with size " + std::to_string(cols));
    if (rows == 0) value_error("zero-size array to reduction operation minimum which has no identity");
    n_triangles = (rows + 2) / 3;
    const double* v = data_of(cp);
    y_root = y_tip_raw = v[1];
    for (npy_intp i = 1; i < rows; ++i) {
      if (i % static_cast<npy_intp>(kStopBlock) == 0) check_interrupt();
      const double y = v[i * cols + 1];
      if (std::isnan(y) || std::isnan(y_root)) {
        y_root = y_tip_raw = std::nan("");
        break;
      }
      y_root = std::min(y_root, y);
      y_tip_raw = std::max(y_tip_raw, y);
    }
  }
  const double full_span = y_tip_raw - y_root;
  if (full_span <= 0.0) runtime_error("The STL geometry has zero or negative span in the y direction.");
  const double y_tip = wing_fea_mesh::structural_tip_y(y_root, host_float_of(wingbox_span.ptr()), full_span);
  const double structural_span = y_tip - y_root;

  // Rib stations and element counts, once the counts are known to fit.
  const wing_fea_mesh::WingboxGrid planned = wing_fea_mesh::wingbox_grid_for(
      static_cast<std::int32_t>(int64_of(n_ribs_i.ptr())), static_cast<std::int32_t>(int64_of(n_spars_i.ptr())),
      static_cast<std::int32_t>(int64_of(target_i.ptr())));
  // The station cuts are counted once the stations are placed.
  const bool text_kept = !temporary_possible(output_bdf_path) || !temporary_possible(output_dat_path);
  require_memory_for(stage, "laying out the rib stations", planned, max_abs_coordinate, 0, text_kept);
  py::object rib_layout = callee(def_resolve_rib_y_stations)
                              .fn(py::float_(y_root), py::float_(y_tip), host_int(a[kNRibs]),
                                  host_float(wing_break), py::float_(full_span));
  const Float64Vector rib_y = float64_vector_from_host(item(rib_layout, "rib_y"), "rib_y");
  py::object effective_n_ribs = host_int(item(rib_layout, "effective_n_ribs"));
  py::object wing_break_y = item(rib_layout, "wing_break_y");
  py::object wing_break_index = host_int(item(rib_layout, "wing_break_index"));
  py::object distribution = callee(def_resolve_element_distribution)
                                .fn(host_int(effective_n_ribs), host_int(a[kNSpars]),
                                    host_int(a[kTarget]));
  py::object per_rib = host_int(item(distribution, "elements_per_rib"));
  py::object per_spar = host_int(item(distribution, "elements_per_spar"));
  py::object vertical = host_int(item(distribution, "elements_vertical"));
  print_flushed("[vorlix_mesh] Resolved element distribution: requested_ribs=" + text_of(host_int(a[kNRibs])) +
                ", actual_ribs=" + text_of(effective_n_ribs) + ", per_rib=" + text_of(per_rib) +
                ", per_spar=" + text_of(per_spar) + ", vertical=" + text_of(vertical) +
                ", estimated_total=" + text_of(host_int(item(distribution, "estimated_total_elements"))));

  // Guide geometry.
  stage.doing = "inferring the guide geometry";
  const Bounds root_x = section_bounds_by_name(def_section_x_bounds, 0, control_points, y_root, full_span);
  const Bounds tip_x = section_bounds_by_name(def_section_x_bounds, 0, control_points, y_tip, full_span);
  const Bounds root_z = section_bounds_by_name(def_section_z_bounds, 2, control_points, y_root, full_span);
  const Bounds tip_z = section_bounds_by_name(def_section_z_bounds, 2, control_points, y_tip, full_span);
  print_flushed("[vorlix_mesh] Inferred wingbox guide geometry: y_root=" + f6(y_root) + ", y_tip=" + f6(y_tip) +
                ", root_chord=" + f6(root_x.hi - root_x.lo) + ", tip_chord=" + f6(tip_x.hi - tip_x.lo));
  std::vector<double> span_stations{y_root};
  span_stations.insert(span_stations.end(), rib_y.values.begin(), rib_y.values.end());
  const wing_fea_mesh::SparLines spars =
      wing_fea_mesh::spar_lines(root_x.lo, root_x.hi - root_x.lo, tip_x.lo, tip_x.hi - tip_x.lo,
                     host_float_of(a[kChordStart].ptr()), host_float_of(a[kChordEnd].ptr()));
  wing_fea_mesh::WingboxGrid g{};
  g.n_stations = static_cast<std::int64_t>(span_stations.size());
  g.n_spars = int64_of(a[kNSpars].ptr());
  g.per_rib = count_at_least(per_rib, 0, "elements_per_rib");
  g.per_spar = count_at_least(per_spar, 0, "elements_per_spar");
  g.vertical = count_at_least(vertical, 1, "elements_vertical");
  // Node counts in 128 bits: counts from a host replacement may be huge.
  auto node_count = [](__int128 n) -> std::int64_t {
    if (n > (__int128{1} << 62) || n < -(__int128{1} << 62)) throw std::bad_alloc();
    return static_cast<std::int64_t>(n);
  };
  g.chord_nodes = node_count(__int128{g.n_spars - 1} * g.per_rib + 1);
  g.span_nodes = node_count(__int128{int64_of(effective_n_ribs.ptr())} * g.per_spar + 1);
  const std::int64_t S = g.n_stations, C = g.chord_nodes;
  if (C < 0 || g.span_nodes < 0) value_error("negative dimensions are not allowed");
  // The estimate again, now with the counts the layout functions gave (a host
  // replacement may give others than planned) and the largest station cut,
  // counted in one pass over the table (a host's cut: the whole surface).
  const double bound_tol = 1e-9 * std::max(1.0, full_span);
  std::int64_t station_rows = n_triangles;
  if (callee(def_slice_projection_triangles).own)
    if (std::optional<wing_fea_mesh::ProjectionTableView> v = plain_table(prepared))
      station_rows = static_cast<std::int64_t>(wing_fea_mesh::largest_station_cut(
          v->col[wing_fea_mesh::MIN_Y], v->col[wing_fea_mesh::MAX_Y], v->col[wing_fea_mesh::DET], v->n,
          span_stations, bound_tol, 1e-10, &check_interrupt));
  require_memory_for(stage, "projecting the rib traces", g, max_abs_coordinate, station_rows, text_kept);
  if (__int128{S - 1} * g.per_spar >= g.span_nodes)
    index_error("index " + std::to_string(g.span_nodes) + " is out of bounds for axis 0 with size " +
                std::to_string(g.span_nodes));

  // Rib traces at every station.
  const bool has_break = !wing_break_y.is_none();
  const double break_y = has_break ? host_float_of(wing_break_y.ptr()) : 0.0;
  std::vector<double> top_traces = filled_vector(static_cast<std::size_t>(S * C * 3), 0.0, &check_interrupt);
  std::vector<double> bottom_traces = filled_vector(top_traces.size(), 0.0, &check_interrupt);
  for (std::int64_t i = 0; i < S; ++i) {
    const double y_loc = span_stations[static_cast<std::size_t>(i)];
    const auto [x_front, x_rear] = wing_fea_mesh::station_spar_x(spars, y_loc, y_root, y_tip, structural_span, break_y, has_break);
    const Bounds z = section_bounds_by_name(def_section_z_bounds, 2, control_points, y_loc, full_span);
    StationTable station = slice_station(prepared, y_loc, bound_tol);
    const Hints hints{z.lo_obj, z.hi_obj};
    for (std::int64_t j = 0; j < C; ++j) {
      check_interrupt();
      const std::size_t o = static_cast<std::size_t>(3 * (i * C + j));
      project_guide_point(station, surface_triangles, wing_fea_mesh::guide_x(x_front, x_rear, j, C), y_loc, hints, bound_tol,
                          &top_traces[o], &bottom_traces[o]);
    }
  }
  print_flushed("[vorlix_mesh] Projected rib traces onto wing surface: span_stations=" + std::to_string(S) +
                ", chord_nodes=" + std::to_string(C));

  // Skin grids, nodes and quadrilaterals.
  std::optional<ShellMeshData> mesh_holder;
  {
    stage.doing = "filling the skin grids";
    const std::vector<double> top = wing_fea_mesh::fill_skin_grid(top_traces, S, C, g.per_spar, g.span_nodes, &check_interrupt);
    const std::vector<double> bottom =
        wing_fea_mesh::fill_skin_grid(bottom_traces, S, C, g.per_spar, g.span_nodes, &check_interrupt);
    stage.doing = "building the nodes and elements";
    mesh_holder = wing_fea_mesh::build_wingbox_shell_mesh(top.data(), bottom.data(), g, &check_interrupt);
  }
  ShellMeshData& mesh = *mesh_holder;
  print_flushed("[vorlix_mesh] Built structural mesh topology: nodes=" + std::to_string(mesh.node_count()) +
                ", rib_elements=" + std::to_string(mesh.quad_count(0)) +
                ", spar_elements=" + std::to_string(mesh.quad_count(1)) +
                ", top_skin_elements=" + std::to_string(mesh.quad_count(2)) +
                ", bottom_skin_elements=" + std::to_string(mesh.quad_count(3)));
  stage.doing = "selecting the root nodes";
  wing_fea_mesh::select_root_nodes(mesh, y_root, full_span, &check_interrupt);

  // The two files.
  const double thickness = host_float_of(a[kThickness].ptr());
  formats::check_shell_thickness(thickness);
  std::optional<ShellMeshLists> lists;
  OutputSet files;  // both files put in place together, or neither
  stage.doing = "writing the bulk-data file";
  // A stopped write of the pair is settled in both folders before either
  // file is written.
  OutputSet::settle(output_bdf_path);
  OutputSet::settle(output_dat_path);
  call_write_bdf(output_bdf_path, mesh, thickness, lists, files);
  stage.doing = "writing the Tecplot file";
  call_write_tecplot_dat(output_dat_path, mesh, lists, files);
  files.commit();
  stage.doing = "building the result";
  // Counts as the lists hold them now (a host writer may have changed them).
  std::array<std::int64_t, 5> counts{static_cast<std::int64_t>(mesh.node_count())};
  for (int f = 0; f < 4; ++f) counts[f + 1] = static_cast<std::int64_t>(mesh.quad_count(f));
  if (lists) {
    const py::handle held[5] = {lists->node_xyz, lists->rib, lists->spar, lists->top, lists->bottom};
    for (int k = 0; k < 5; ++k) counts[k] = PyList_GET_SIZE(held[k].ptr());
  }
  const auto [n_nodes, n_rib, n_spar, n_top, n_bottom] = counts;
  const std::int64_t n_elements = n_rib + n_spar + n_top + n_bottom;
  print_flushed("[vorlix_mesh] Wrote wing FEA mesh files: bdf=" + text_of(output_bdf_path) +
                ", dat=" + text_of(output_dat_path) + ", total_elements=" + std::to_string(n_elements));

  // The result.
  py::dict r;
  r["wing_stl"] = steal(PyObject_Str(wing_stl_path.ptr()));
  r["output_bdf"] = steal(PyObject_Str(output_bdf_path.ptr()));
  r["output_dat"] = steal(PyObject_Str(output_dat_path.ptr()));
  r["n_ribs"] = host_int(effective_n_ribs);
  r["requested_n_ribs"] = host_int(a[kNRibs]);
  r["n_spars"] = host_int(a[kNSpars]);
  r["total_elements_target"] = host_int(a[kTarget]);
  r["wingbox_span"] = host_float(wingbox_span);
  r["wing_break"] = host_float(wing_break);
  r["wing_break_y"] = wing_break_y;
  r["wing_break_index"] = host_int(wing_break_index);
  {
    py::list stations(rib_y.values.size());
    for (std::size_t k = 0; k < rib_y.values.size(); ++k) {
      if (k % kStopBlock == 0) check_interrupt();
      PyList_SET_ITEM(stations.ptr(), static_cast<Py_ssize_t>(k),
                      steal(PyFloat_FromDouble(rib_y.values[k])).release().ptr());
    }
    r["rib_y_stations"] = stations;
  }
  r["elements_per_spar"] = host_int(per_spar);
  r["elements_per_rib"] = host_int(per_rib);
  r["elements_vertical"] = host_int(vertical);
  r["total_chordwise"] = host_int(item(distribution, "total_chordwise"));
  r["total_spanwise"] = host_int(item(distribution, "total_spanwise"));
  r["total_vertical"] = host_int(item(distribution, "total_vertical"));
  r["wingbox_chord_start"] = host_float(a[kChordStart]);
  r["wingbox_chord_end"] = host_float(a[kChordEnd]);
  r["inferred_root_le_x"] = root_x.lo_obj;
  r["inferred_root_te_x"] = root_x.hi_obj;
  r["inferred_tip_le_x"] = tip_x.lo_obj;
  r["inferred_tip_te_x"] = tip_x.hi_obj;
  r["inferred_root_z_center"] = py::float_(0.5 * (root_z.lo + root_z.hi));
  r["inferred_tip_z_center"] = py::float_(0.5 * (tip_z.lo + tip_z.hi));
  r["y_root"] = py::float_(y_root);
  r["y_tip"] = py::float_(y_tip);
  r["structural_span"] = py::float_(structural_span);
  r["num_nodes"] = py::int_(n_nodes);
  r["num_rib_elements"] = py::int_(n_rib);
  r["num_spar_elements"] = py::int_(n_spar);
  r["num_top_skin_elements"] = py::int_(n_top);
  r["num_bottom_skin_elements"] = py::int_(n_bottom);
  r["num_elements"] = py::int_(n_elements);
  r["estimated_total_elements"] = host_int(item(distribution, "estimated_total_elements"));
  return r;
}

py::object impl(const Args& a) {
  RunStage stage;
  try {
    return run(a, stage);
  } catch (const std::bad_alloc&) {
    if (stage.doing == nullptr) throw;
    out_of_memory(stage);
  } catch (const std::length_error&) {
    if (stage.doing == nullptr) throw;
    out_of_memory(stage);
  } catch (py::error_already_set& e) {
    if (stage.doing == nullptr || !e.matches(PyExc_MemoryError)) throw;
    out_of_memory(stage, &e);
  }
}

py::object defaults() { return py::make_tuple(10, 2, 3000, 0.95, -1.0, 0.2, 0.8, py::none(), py::none(), 0.01); }

}  // namespace

extern const FuncDef def_generate_wing_fea_mesh{
    .name = "generate_wing_fea_mesh",
    .params = {{"wing_stl"},
     {"n_ribs"},
     {"n_spars"},
     {"total_elements_target"},
     {"wingbox_span"},
     {"wing_break"},
     {"wingbox_chord_start"},
     {"wingbox_chord_end"},
     {"output_bdf"},
     {"output_dat"},
     {"shell_thickness"}},
    .make_defaults = &defaults,
    .doc = sectioned_doc(
        "Generate a basic rib/spar wingbox mesh from a wing STL file.",
        {{"`wing_stl`", "wing surface STL, binary or text, with x along the chord, y along the span and z "
                        "through the thickness."},
         {"`n_ribs`, `n_spars`", "rib stations outboard of the root plane, and spar lines from the front to "
                                 "the rear spar."},
         {"`total_elements_target`", "requested element total; scales the chordwise, spanwise and vertical "
                                     "element counts."},
         {"`wingbox_span`", "fraction of the full span covered by the wingbox, in (0, 1]."},
         {"`wing_break`", "fraction of the full span where the spars stop following the root section, or -1 "
                          "for no break."},
         {"`wingbox_chord_start`, `wingbox_chord_end`", "chord fractions of the front and rear spar."},
         {"`output_bdf`", "Nastran bulk-data file; None writes wingbox.bdf beside the STL."},
         {"`output_dat`", "Tecplot file; None writes wingbox.dat beside the STL."},
         {"`shell_thickness`", "thickness of every shell property, finite and at least 0."}},
        {"writes the bulk-data file and the Tecplot file, put in place together (whatever stops the call, both "
         "earlier files or both new ones; a stop in the middle is settled by the next write of either file) and "
         "on the disk when the call returns, and prints six \"[vorlix_mesh]\" progress lines.",
         "returns a dict of 36 entries describing the paths, the layout, the inferred guide geometry and the "
         "node and element counts.",
         "raises ValueError for a control out of range or an output that is the wing STL, the other output or "
         "an existing folder (before either file is touched), FileNotFoundError for a missing STL and RuntimeError "
         "for a surface without usable span, with a non-finite coordinate, or whose skins cannot be found "
         "under a guide point; ValueError for a negative, NaN or infinite `shell_thickness` once the mesh is "
         "built, before either file is written; MemoryError, before the rib stations are laid out, when the "
         "counts need more memory than is available, and naming the stage, the STL and the counts known by then "
         "when a stage runs out all the same."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_generate_wing_fea_mesh);

}  // namespace vx::py
