// _fit_natural_cubic_spline: second derivatives of the natural cubic spline
// through (param, values).
//
// `param` may be any one-dimensional sequence of numbers: its length is the
// host's len(), then it is read as float64. `values` is read only when the
// fit needs it (more than two knots).
#include "../../wing_surface_mesh/fit_natural_cubic_spline.h"
#include "../convert.h"
#include "airfoil_support.h"

namespace vx::py {
namespace {

py::object impl_fit_natural_cubic_spline(const Args& a) {
  // The host's len() first: a single number fails there, and fewer than two
  // knots fail before any knot is read.
  const Py_ssize_t len = PyObject_Length(a.ptr(0));
  if (len < 0) throw py::error_already_set();
  if (len < 2) vx::ws::fit_natural_cubic_spline(nullptr, static_cast<std::size_t>(len), nullptr, 0, nullptr);
  py::object param = airfoil::float64_vector(a[0], "param");
  const std::size_t n = airfoil::vector_size(param);
  py::object values;
  std::size_t n_values = 0;
  const double* v = nullptr;
  if (n > 2) {
    values = airfoil::float64_vector(a[1], "values");
    v = airfoil::vector_data(values);
    n_values = airfoil::vector_size(values);
  }
  double* second = nullptr;
  py::object out = new_float64({static_cast<std::int64_t>(n)}, &second);
  vx::ws::fit_natural_cubic_spline(airfoil::vector_data(param), n, v, n_values, second);
  return out;
}

}  // namespace

extern const FuncDef def_fit_natural_cubic_spline{"_fit_natural_cubic_spline",
                                                  {{"param", Kind::Any, "np.ndarray"},
                                                   {"values", Kind::Any, "np.ndarray"}},
                                                  nullptr,
                                                  nullptr,
                                                  "Return the second derivatives for a natural cubic spline.",
                                                  &impl_fit_natural_cubic_spline,
                                                  false,
                                                  "wing_surface_mesh"};
VX_REGISTER(def_fit_natural_cubic_spline);

}  // namespace vx::py
