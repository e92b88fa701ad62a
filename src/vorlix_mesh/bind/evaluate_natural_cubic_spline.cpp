// _evaluate_natural_cubic_spline: values of the natural cubic spline given
// by knots, knot values and second derivatives at the query parameters.
//
// The query is converted as np.asarray(query, dtype=np.float64) and the
// result has its shape, elements in C order. The knot arrays are checked for
// length before anything is read (ValueError naming the short array).
#include "common/errors.h"
#include "wing_surface_mesh/evaluate_natural_cubic_spline.h"
#include "vorlix_mesh/convert.h"
#include "host_values.h"

namespace vx::py {
namespace {

py::object impl_evaluate_natural_cubic_spline(const Args& a) {
  if (PyObject_Length(a.ptr(0)) < 0) throw py::error_already_set();
  const Float64Vector param = float64_vector_from_host(a[0], "param");
  const Float64Vector values = float64_vector_from_host(a[1], "values");
  const Float64Vector second = float64_vector_from_host(a[2], "second");
  py::object query = float64_array_from_host(a[3]);
  PyArrayObject* q = reinterpret_cast<PyArrayObject*>(query.ptr());
  if (PyArray_NDIM(q) == 0) vx::type_error("iteration over a 0-d array");
  py::object result = steal(PyArray_EMPTY(PyArray_NDIM(q), PyArray_DIMS(q), NPY_FLOAT64, 0));
  vx::wing_surface_mesh::evaluate_natural_cubic_spline(
      param.values.data(), param.values.size(), values.values.data(), values.values.size(), second.values.data(),
      second.values.size(), static_cast<const double*>(PyArray_DATA(q)), static_cast<std::size_t>(PyArray_SIZE(q)),
      static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.ptr()))));
  return result;
}

}  // namespace

extern const FuncDef def_evaluate_natural_cubic_spline{
    .name = "_evaluate_natural_cubic_spline",
    .params = {{"param", Kind::Any, "np.ndarray"},
               {"values", Kind::Any, "np.ndarray"},
               {"second", Kind::Any, "np.ndarray"},
               {"query", Kind::Any, "np.ndarray"}},
    .doc = "Evaluate a natural cubic spline at the requested parameter values.",
    .impl = &impl_evaluate_natural_cubic_spline,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_evaluate_natural_cubic_spline);

}  // namespace vx::py
