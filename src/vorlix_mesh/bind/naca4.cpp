// is_naca4 / parse_naca4: NACA 4-digit profile tokens.
//
// The token rules are the host's text rules (full Unicode lower-casing,
// white space and digit properties, int() of a digit character), so the
// normalisation calls the host's str methods instead of imitating them.
#include "wing_surface_mesh/naca4.h"
#include "vorlix_mesh/function.h"
#include "vorlix_mesh/host.h"

namespace vx::py {
namespace {

py::object call_method(PyObject* obj, PyObject* name) {
  PyObject* r = PyObject_CallMethodNoArgs(obj, name);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// token.lower().replace("naca", "").strip()
py::object naca_digits(PyObject* token) {
  py::object lowered = call_method(token, VX_NAME("lower"));
  PyObject* removed = PyUnicode_Replace(lowered.ptr(), interned("naca"), interned(""), -1);
  if (removed == nullptr) throw py::error_already_set();
  py::object holder = py::reinterpret_steal<py::object>(removed);
  return call_method(removed, VX_NAME("strip"));
}

bool digits_ok(const py::object& digits) {
  if (PyUnicode_GetLength(digits.ptr()) != 4) return false;
  py::object r = call_method(digits.ptr(), VX_NAME("isdigit"));
  return r.ptr() == Py_True;
}

// int() of one or two digit characters (host rules: any Unicode decimal digit).
long digit_value(const py::object& digits, Py_ssize_t start, Py_ssize_t end) {
  PyObject* part = PyUnicode_Substring(digits.ptr(), start, end);
  if (part == nullptr) throw py::error_already_set();
  py::object holder = py::reinterpret_steal<py::object>(part);
  PyObject* v = PyLong_FromUnicodeObject(part, 10);
  if (v == nullptr) throw py::error_already_set();
  long out = PyLong_AsLong(v);
  Py_DECREF(v);
  return out;
}

py::object impl_is_naca4(const Args& a) { return py::bool_(digits_ok(naca_digits(a.ptr(0)))); }

py::object impl_parse_naca4(const Args& a) {
  py::object digits = naca_digits(a.ptr(0));
  if (!digits_ok(digits)) {
    PyErr_Format(PyExc_ValueError, "Expected a NACA 4-digit profile (e.g. 'naca0012'), got '%U'", a.ptr(0));
    throw py::error_already_set();
  }
  long m = digit_value(digits, 0, 1);
  long p = digit_value(digits, 1, 2);
  long tt = digit_value(digits, 2, 4);
  vx::ws::Naca4 n = vx::ws::naca4_parameters(m, p, tt);
  return py::make_tuple(n.camber, n.camber_loc, n.thick);
}

}  // namespace

extern const FuncDef def_is_naca4{
    .name = "is_naca4",
    .params = {{"profile", Kind::ExactStr, "str"}},
    .doc = "Return True if profile is a NACA 4-digit token like naca2412 or 2412.",
    .impl = &impl_is_naca4,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_is_naca4);

extern const FuncDef def_parse_naca4{
    .name = "parse_naca4",
    .params = {{"profile", Kind::ExactStr, "str"}},
    .doc = summary_with_notes("Parse a NACA 4-digit profile string into (camber, camber_loc, thick).",
                              "naca4512 -> camber=0.04, camber_loc=0.5, thick=0.12\n"
                              "naca0012 -> camber=0.0, camber_loc=0.0, thick=0.12"),
    .impl = &impl_parse_naca4,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_parse_naca4);

}  // namespace vx::py
