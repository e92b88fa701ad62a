// _project_upper_lower_from_triangles: the skin projection tested triangle by
// triangle over a whole surface.
#include "wing_fea_mesh/project_upper_lower_from_triangles.h"

#include "wing_fea_mesh/vertical_line_triangle_intersection.h"
#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/late_bound.h"
#include "host_values.h"
#include "wing_fea_calls.h"

namespace vx::py {
namespace {

// A real (M, 3, 3) array as contiguous float64 (converted as each triangle
// would be), or None for anything else.
py::object triangle_block(PyObject* obj) {
  // None sends the caller to the per-triangle path.
  if (!PyArray_Check(obj)) return py::none();
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  // Only real dtypes of exact shape (M, 3, 3) take the whole-array path; complex or object arrays
  // and other shapes are handled triangle by triangle, where their conversion reports its own
  // errors.
  const bool real = PyArray_ISFLOAT(arr) || PyArray_ISINTEGER(arr) || PyArray_ISBOOL(arr);
  if (!real || PyArray_ISCOMPLEX(arr) || PyArray_NDIM(arr) != 3 || PyArray_DIM(arr, 1) != 3 ||
      PyArray_DIM(arr, 2) != 3)
    return py::none();
  return float64_array_from_host(obj);
}

// Every triangle, in iteration order, against the line; hits as (k, 3) rows.
void collect_hits(py::handle triangles, double x_line, double y_line, std::vector<double>& hits) {
  // The function is looked up by name at call time: while it is still the native one, hits are
  // computed natively; once replaced, every triangle goes through the host function.
  py::object f = global(name_of(def_vertical_line_triangle_intersection));
  const bool own = is_function_of(f.ptr(), def_vertical_line_triangle_intersection);
  if (own) {
    py::object block = triangle_block(triangles.ptr());
    if (!block.is_none()) {
      // One native pass over all M triangles; the iteration below is skipped.
      const auto m = static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(block.ptr()), 0));
      wing_fea_mesh::triangle_line_hits(column_data(block), m, x_line, y_line, hits, &check_interrupt);
      return;
    }
  }
  // Host floats made once and passed to every host call.
  py::object x = py::float_(x_line), y = py::float_(y_line);
  py::object it = steal(PyObject_GetIter(triangles.ptr()));
  // PyIter_Next returns null both at the end and on error; the check after the loop tells them
  // apart.
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object triangle = py::reinterpret_steal<py::object>(raw);
    // An endless iterable of array triangles runs no host code: let Ctrl-C in.
    check_interrupt();
    if (own) {
      double tri[9], z = 0.0;
      triangle_from_host(triangle, tri);
      // A native hit lies on the line, so the point is always (x_line, y_line, z) and only z comes
      // from the intersection.
      if (wing_fea_mesh::vertical_line_triangle_intersection(x_line, y_line, tri, 1e-10, z))
        hits.insert(hits.end(), {x_line, y_line, z});
      continue;
    }
    // A host replacement: its hits are taken as (x, y, z) points.
    py::object hit = f(x, y, triangle);
    if (hit.is_none()) continue;
    Float64Vector point = float64_vector_from_host(hit, "a point of _vertical_line_triangle_intersection");
    // Fewer than three items is an error; items past the third are ignored.
    if (point.values.size() < 3)
      throw py::value_error("_vertical_line_triangle_intersection must return None or an (x, y, z) point");
    const double* p = point.values.data();
    hits.insert(hits.end(), {p[0], p[1], p[2]});
  }
  // A failed iteration raises here instead of returning partial hits.
  if (PyErr_Occurred()) throw py::error_already_set();
}

// Hits are clustered into mean points before skin selection; points.size() / 3 is the cluster
// count, for example six doubles for two clusters.
py::tuple project(py::handle triangles, py::handle x0, py::handle z_lower_hint, py::handle z_upper_hint) {
  double x_line = 0.0, y_line = 0.0;
  guide_line(x0, x_line, y_line);
  std::vector<double> hits, points;
  collect_hits(triangles, x_line, y_line, hits);
  wing_fea_mesh::cluster_hit_points(hits, points);
  return skin_pair_from_clusters(points.data(), points.size() / 3, z_lower_hint, z_upper_hint);
}

py::object impl(const Args& a) { return project(a[0], a[1], a[2], a[3]); }

}  // namespace

// Shared with _project_upper_lower, which registers the same four parameters.
std::vector<Param> triangle_projection_params() {
  return {{"triangles", Kind::Any, nullptr},
          {"x0", Kind::Any, nullptr},
          {"z_lower_hint", Kind::Any, nullptr},
          {"z_upper_hint", Kind::Any, nullptr}};
}

std::vector<DocItem> triangle_projection_doc_inputs() {
  return {{"`triangles`", "(M, 3, 3) triangle array or any iterable of triangles."},
          {"`x0`", "guide point; its first two items are the line's x and y."},
          {"`z_lower_hint`, `z_upper_hint`", "optional heights near which the skins are chosen."}};
}

// Defaults for the two trailing hint parameters.
py::object triangle_projection_defaults() { return py::make_tuple(py::none(), py::none()); }

extern const FuncDef def_project_upper_lower_from_triangles{
    .name = "_project_upper_lower_from_triangles",
    .params = triangle_projection_params(),
    .make_defaults = &triangle_projection_defaults,
    .doc = sectioned_doc("Recover lower/upper skin points by intersecting a vertical line with a discrete wing surface.",
                         triangle_projection_doc_inputs(),
                         {"returns (`upper_point`, `lower_point`), each the mean point of a hit cluster, or "
                          "(None, None) when fewer than two hits or hit clusters exist."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_project_upper_lower_from_triangles);

// Runs the native projection while the function's name is unreplaced; otherwise calls the host
// replacement with the hints as keywords and requires a result of exactly two items.
py::tuple call_project_upper_lower_from_triangles(py::handle triangles, py::handle x0, py::handle z_lower_hint,
                                                  py::handle z_upper_hint) {
  return call_by_name(
      def_project_upper_lower_from_triangles, [&] { return project(triangles, x0, z_lower_hint, z_upper_hint); },
      [&](py::handle f) {
        py::object result =
            f(triangles, x0, py::arg("z_lower_hint") = z_lower_hint, py::arg("z_upper_hint") = z_upper_hint);
        return unpack_exactly(result, 2);
      });
}

}  // namespace vx::py
