// _section_x_bounds and _section_z_bounds: envelope of the wing section near
// one span station.
#include "wing_fea_mesh/section_bounds.h"

#include "vorlix_mesh/function.h"
#include "host_values.h"

namespace vx::py {
namespace {

// control_points[:, 1] and [:, column] as the host indexes them: its own
// error for a list or an array of too few dimensions or columns.
void host_columns(PyObject* points, int column) {
  for (int c : {1, column}) {
    py::object key = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(c));
    steal(PyObject_GetItem(points, key.ptr()));
  }
}

py::object bounds(const Args& a, int column) {
  PyObject* points = a.ptr(0);
  const bool two_d = PyArray_Check(points) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(points)) == 2 &&
                     PyArray_DIM(reinterpret_cast<PyArrayObject*>(points), 1) > column;
  if (!two_d) {
    host_columns(points, column);
    throw py::value_error("control_points must be a 2-D array with at least " + std::to_string(column + 1) +
                          " columns");
  }
  py::object arr = steal(PyArray_FROM_OTF(points, NPY_FLOAT64, NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED));
  auto* view = reinterpret_cast<PyArrayObject*>(arr.ptr());
  const auto n = static_cast<std::size_t>(PyArray_DIM(view, 0));
  const std::ptrdiff_t row_stride = PyArray_STRIDE(view, 0) / static_cast<npy_intp>(sizeof(double));
  const std::ptrdiff_t col_stride = PyArray_STRIDE(view, 1) / static_cast<npy_intp>(sizeof(double));
  auto [lo, hi] = wing_fea_mesh::section_bounds(static_cast<const double*>(PyArray_DATA(view)), n, row_stride, col_stride,
                                     a.real(1), a.real(2), column, &check_interrupt);
  return py::make_tuple(py::float_(lo), py::float_(hi));
}

py::object impl_x(const Args& a) { return bounds(a, 0); }
py::object impl_z(const Args& a) { return bounds(a, 2); }

std::string bounds_doc(const char* summary, const char* result) {
  return sectioned_doc(summary,
                       {{"`control_points`", "(N, 3) float64 STL corner points, columns x (chord), y (span), z."},
                        {"`target_y`", "span station."},
                        {"`span`", "length scaling the section band, normally the full y extent of the wing."}},
                       {result});
}

}  // namespace

extern const FuncDef def_section_x_bounds{
    .name = "_section_x_bounds",
    .params = {{"control_points", Kind::Any, nullptr}, {"target_y", Kind::Real, nullptr}, {"span", Kind::Real, nullptr}},
    .doc = bounds_doc("Estimate the local leading- and trailing-edge x extent near one span station.",
                      "returns the floats (x_min, x_max) over the points within a band around `target_y` that is "
                      "widened while it holds fewer than 8 points, or over the 32 points nearest in y."),
    .impl = &impl_x,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_section_x_bounds);

extern const FuncDef def_section_z_bounds{
    .name = "_section_z_bounds",
    .params = {{"control_points", Kind::Any, nullptr}, {"target_y", Kind::Real, nullptr}, {"span", Kind::Real, nullptr}},
    .doc = bounds_doc("Estimate the local z extent near one span station.",
                      "returns the floats (z_min, z_max) over the points within a band around `target_y` that is "
                      "widened while it holds fewer than 8 points, or over the 32 points nearest in y."),
    .impl = &impl_z,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_section_z_bounds);

}  // namespace vx::py
