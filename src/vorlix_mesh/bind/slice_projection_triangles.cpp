// _slice_projection_triangles: the rows of a projection table that reach one span station.
#include "wing_fea_mesh/slice_projection_triangles.h"

#include <cstring>

#include "common/stop_check.h"
#include "vorlix_mesh/convert.h"
#include "host_values.h"
#include "wing_fea_calls.h"

namespace vx::py {
namespace {

// The kept rows of one entry: gathered natively from a contiguous float64
// vector of the table's length, through the host's fancy indexing otherwise.
py::object cut_entry(py::handle value, const std::vector<std::int64_t>& keep, npy_intp n, py::handle index) {
  PyObject* v = value.ptr();
  if (PyArray_CheckExact(v)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(v);
    if (PyArray_TYPE(arr) == NPY_FLOAT64 && PyArray_NDIM(arr) == 1 && PyArray_DIM(arr, 0) == n &&
        PyArray_IS_C_CONTIGUOUS(arr) && PyArray_ISALIGNED(arr) && !PyArray_ISBYTESWAPPED(arr)) {
      const double* src = static_cast<const double*>(PyArray_DATA(arr));
      double* out = nullptr;
      py::object cut = new_float64({static_cast<std::int64_t>(keep.size())}, &out);
      for (std::size_t i = 0; i < keep.size(); ++i) {
        if (i % kStopBlock == 0) check_interrupt();
        out[i] = src[keep[i]];
      }
      return cut;
    }
  }
  return steal(PyObject_GetItem(v, index.ptr()));
}

py::object impl(const Args& a) {
  py::handle table = a[0];
  npy_intp n = -1;
  py::object min_y = table_column(table, "min_y", n);
  py::object max_y = table_column(table, "max_y", n);
  py::object det = table_column(table, "det", n);
  std::vector<std::int64_t> keep;
  wing_fea_mesh::slice_projection_rows(column_data(min_y), column_data(max_y), column_data(det), static_cast<std::size_t>(n),
                            a.real(1), a.real(2), a.real(3), keep, &check_interrupt);
  py::object index = int64_to_host(keep);
  py::dict out;
  py::object items = steal(PyMapping_Items(table.ptr()));
  for (py::handle item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    out[kv[0]] = cut_entry(kv[1], keep, n, index);
  }
  return out;
}

py::object make_defaults() { return py::make_tuple(py::float_(0.0), py::float_(1e-10)); }

}  // namespace

extern const FuncDef def_slice_projection_triangles{
    .name = "_slice_projection_triangles",
    .params = {{"prepared_triangles", Kind::Any, nullptr},
               {"y_line", Kind::Real, nullptr},
               {"bound_tol", Kind::Real, nullptr},
               {"det_tol", Kind::Real, nullptr}},
    .make_defaults = &make_defaults,
    .doc = sectioned_doc("Keep only the triangles whose projected `x-y` footprint can intersect one span station.",
                         {{"`prepared_triangles`", "table from `_prepare_projection_triangles`."},
                          {"`y_line`", "span station."},
                          {"`bound_tol`", "widening of every triangle's y extent."},
                          {"`det_tol`", "triangles with |det| at most this are dropped."}},
                         {"returns a new dict with every entry of the table cut to the rows whose y extent reaches "
                          "`y_line` and whose projection is not degenerate."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_slice_projection_triangles);

}  // namespace vx::py
