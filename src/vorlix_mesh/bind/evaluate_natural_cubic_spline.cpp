// _evaluate_natural_cubic_spline: values of the natural cubic spline given
// by knots, knot values and second derivatives at the query parameters.
//
// The query is converted as np.asarray(query, dtype=np.float64) and the
// result has its shape, elements in C order. The knot arrays are checked for
// length before anything is read (ValueError naming the short array).
#include "../../common/errors.h"
#include "../../wing_surface_mesh/evaluate_natural_cubic_spline.h"
#include "../convert.h"
#include "airfoil_support.h"
#include "host_values.h"

namespace vx::py {
namespace {

py::object impl_evaluate_natural_cubic_spline(const Args& a) {
  if (PyObject_Length(a.ptr(0)) < 0) throw py::error_already_set();
  py::object param = airfoil::float64_vector(a[0], "param");
  py::object values = airfoil::float64_vector(a[1], "values");
  py::object second = airfoil::float64_vector(a[2], "second");

  PyObject* q = PyArray_FromAny(a.ptr(3), PyArray_DescrFromType(NPY_FLOAT64), 0, 0,
                                NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
  py::object query = steal(q);
  PyArrayObject* qa = reinterpret_cast<PyArrayObject*>(q);
  if (PyArray_NDIM(qa) == 0) vx::type_error("iteration over a 0-d array");
  PyObject* r = PyArray_EMPTY(PyArray_NDIM(qa), PyArray_DIMS(qa), NPY_FLOAT64, 0);
  py::object result = steal(r);
  vx::ws::evaluate_natural_cubic_spline(
      airfoil::vector_data(param), airfoil::vector_size(param), airfoil::vector_data(values),
      airfoil::vector_size(values), airfoil::vector_data(second), airfoil::vector_size(second),
      static_cast<const double*>(PyArray_DATA(qa)), static_cast<std::size_t>(PyArray_SIZE(qa)),
      static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(r))));
  return result;
}

}  // namespace

extern const FuncDef def_evaluate_natural_cubic_spline{
    "_evaluate_natural_cubic_spline",
    {{"param", Kind::Any, "np.ndarray"},
     {"values", Kind::Any, "np.ndarray"},
     {"second", Kind::Any, "np.ndarray"},
     {"query", Kind::Any, "np.ndarray"}},
    nullptr,
    nullptr,
    "Evaluate a natural cubic spline at the requested parameter values.",
    &impl_evaluate_natural_cubic_spline,
    false,
    "wing_surface_mesh"};
VX_REGISTER(def_evaluate_natural_cubic_spline);

}  // namespace vx::py
