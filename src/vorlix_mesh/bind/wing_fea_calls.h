// The wingbox layout and projection functions as the wingbox chain reaches
// them: by module-level name at the moment of the call. While a name holds
// this module's own function the C++ entry runs on native data (with the
// profiler events and traceback entry of a host call); after the host
// rebinds it, the host object is called with host arguments.
//
// Errors leave as py::error_already_set.
#pragma once

#include "vorlix_mesh/function.h"

namespace vx::py {

extern const FuncDef def_as_path;
extern const FuncDef def_read_stl_triangles;
extern const FuncDef def_vertical_line_triangle_intersection;
extern const FuncDef def_project_upper_lower_from_triangles;

// `_as_path(path_like)`: the normalised host path object.
py::object call_as_path(py::handle path_like);

// `_read_stl_triangles(stl_path)`: the (n, 3, 3) float64 triangle array
// (whatever a host replacement returns).
py::object call_read_stl_triangles(py::handle stl_path);

// `_project_upper_lower_from_triangles(triangles, x0, z_lower_hint,
// z_upper_hint)`, unpacked into exactly two items (upper, lower).
py::tuple call_project_upper_lower_from_triangles(py::handle triangles, py::handle x0, py::handle z_lower_hint,
                                                  py::handle z_upper_hint);

// Parameters (triangles, x0, z_lower_hint, z_upper_hint), their docstring
// items and defaults (None, None), shared by the two projections over triangles.
std::vector<Param> triangle_projection_params();
std::vector<DocItem> triangle_projection_doc_inputs();
py::object triangle_projection_defaults();

// The skin pair chosen from cluster points (c, 3) row-major, ascending in z:
// (upper, lower) as new (3,) arrays, or (None, None) with fewer than two
// clusters. Hints that are not None are converted by the host's float().
py::tuple skin_pair_from_clusters(const double* points, std::size_t clusters, py::handle z_lower_hint,
                                  py::handle z_upper_hint);

// x0[0] and x0[1] through the host's float().
void guide_line(py::handle x0, double& x_line, double& y_line);

// One triangle as (3, 3) row-major doubles: rows triangle[0..2], each taken
// as a float64 vector of which x, y, z are the first three entries.
void triangle_from_host(py::handle triangle, double out[9]);

// `obj` as an aligned C-contiguous float64 array, converted as
// float64_array_from_host converts it (the same object when it already is
// one). An exact NumPy array that has to be converted (a surface of float32
// triangles, for example) goes through NumPy a block of rows at a time with
// a look for Ctrl-C between blocks: converting millions of triangles takes
// NumPy a second.
py::object float64_array_checked(py::handle obj);

// table[key] as a 1-D contiguous float64 array (a copy when it is not one);
// its length must equal n, or sets n when n < 0 (ValueError otherwise).
py::object table_column(py::handle table, const char* key, npy_intp& n);
inline const double* column_data(const py::object& arr) {
  return static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.ptr())));
}

}  // namespace vx::py
