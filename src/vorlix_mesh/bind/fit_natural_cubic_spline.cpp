// _fit_natural_cubic_spline: second derivatives of the natural cubic spline
// through (param, values).
//
// `param` may be any one-dimensional sequence of numbers: its length is the
// host's len(), then it is read as float64. `values` is read only when the
// fit needs it (more than two knots).
#include "wing_surface_mesh/fit_natural_cubic_spline.h"
#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/function.h"

namespace vx::py {
namespace {

py::object impl_fit_natural_cubic_spline(const Args& a) {
  // The host's len() first: a single number fails there, and fewer than two
  // knots fail before any knot is read.
  const Py_ssize_t len = PyObject_Length(a.ptr(0));
  if (len < 0) throw py::error_already_set();
  if (len < 2) vx::wing_surface_mesh::fit_natural_cubic_spline(nullptr, static_cast<std::size_t>(len), nullptr, 0, nullptr);
  // The result is sized by the knots read, whatever len() said.
  const Float64Vector param = float64_vector_from_host(a[0], "param");
  const std::size_t n = param.values.size();
  Float64Vector values;
  if (n > 2) values = float64_vector_from_host(a[1], "values");
  double* second = nullptr;
  py::object out = new_float64({static_cast<std::int64_t>(n)}, &second);
  vx::wing_surface_mesh::fit_natural_cubic_spline(param.values.data(), n, values.values.data(), values.values.size(), second);
  return out;
}

}  // namespace

extern const FuncDef def_fit_natural_cubic_spline{
    .name = "_fit_natural_cubic_spline",
    .params = {{"param", Kind::Any, "np.ndarray"}, {"values", Kind::Any, "np.ndarray"}},
    .doc = "Return the second derivatives for a natural cubic spline.",
    .impl = &impl_fit_natural_cubic_spline,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_fit_natural_cubic_spline);

}  // namespace vx::py
