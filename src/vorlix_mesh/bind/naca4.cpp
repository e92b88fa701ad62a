// is_naca4 / parse_naca4: NACA 4-digit profile tokens.
//
// The token rules are the host's text rules (full Unicode lower-casing,
// white space and digit properties, int() of a digit character), so the
// normalisation calls the host's str methods instead of imitating them.
#include "naca4.h"

#include "wing_surface_mesh/naca4.h"
#include "vorlix_mesh/host.h"
#include "vorlix_mesh/late_bound.h"
#include "host_values.h"

namespace vx::py {
namespace {

// token.lower().replace("naca", "").strip()
py::object naca_digits(PyObject* token) {
  // Lower-casing first lets "NACA", "Naca" and similar prefixes all be removed; for example, "
  // NACA 2412 " becomes " naca 2412 ", then " 2412 ", then "2412".
  py::object lowered = call_method(token, VX_NAME("lower"));
  // A count of -1 removes every occurrence of "naca", not only a leading one.
  PyObject* removed = PyUnicode_Replace(lowered.ptr(), interned("naca"), interned(""), -1);
  if (removed == nullptr) throw py::error_already_set();
  // `holder` owns the replaced string until the strip call below has finished with it.
  py::object holder = py::reinterpret_steal<py::object>(removed);
  return call_method(removed, VX_NAME("strip"));
}

bool digits_ok(const py::object& digits) {
  // Accepts exactly four characters, all of which must pass the host's `isdigit`, so "12a4" or
  // "241" are rejected.
  if (PyUnicode_GetLength(digits.ptr()) != 4) return false;
  py::object r = call_method(digits.ptr(), VX_NAME("isdigit"));
  return r.ptr() == Py_True;
}

// int() of one or two digit characters (host rules: any Unicode decimal digit).
long digit_value(const py::object& digits, Py_ssize_t start, Py_ssize_t end) {
  PyObject* part = PyUnicode_Substring(digits.ptr(), start, end);
  if (part == nullptr) throw py::error_already_set();
  py::object holder = py::reinterpret_steal<py::object>(part);
  // Parses the slice as a base-10 int, using the host's rules for Unicode decimal digits.
  PyObject* v = PyLong_FromUnicodeObject(part, 10);
  if (v == nullptr) throw py::error_already_set();
  long out = PyLong_AsLong(v);
  Py_DECREF(v);
  return out;
}

py::object is_naca4(PyObject* token) { return py::bool_(digits_ok(naca_digits(token))); }

py::object parse_naca4(PyObject* token) {
  py::object digits = naca_digits(token);
  if (!digits_ok(digits)) {
    // The message repeats the token exactly as it was given, not the normalised digits.
    PyErr_Format(PyExc_ValueError, "Expected a NACA 4-digit profile (e.g. 'naca0012'), got '%U'", token);
    throw py::error_already_set();
  }
  long m = digit_value(digits, 0, 1);
  long p = digit_value(digits, 1, 2);
  // The last two characters form one number, so "4512" gives m = 4, p = 5 and tt = 12, which
  // `naca4_parameters` turns into 0.04, 0.5 and 0.12.
  long tt = digit_value(digits, 2, 4);
  vx::wing_surface_mesh::Naca4 n = vx::wing_surface_mesh::naca4_parameters(m, p, tt);
  return py::make_tuple(n.camber, n.camber_loc, n.thick);
}

py::object impl_is_naca4(const Args& a) { return is_naca4(a.ptr(0)); }
py::object impl_parse_naca4(const Args& a) { return parse_naca4(a.ptr(0)); }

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

// `call_by_name` takes three routes: the type test for the argument, the native function, and a
// call to a host function found under the same name.
py::object call_is_naca4(py::handle profile) {
  return call_by_name(
      def_is_naca4, [&] { bind_type_test(def_is_naca4, 0, profile.ptr()); },
      [&] { return is_naca4(profile.ptr()); }, [&](py::handle f) -> py::object { return f(profile); });
}

py::object call_parse_naca4(py::handle profile) {
  return call_by_name(
      def_parse_naca4, [&] { bind_type_test(def_parse_naca4, 0, profile.ptr()); },
      [&] { return parse_naca4(profile.ptr()); }, [&](py::handle f) -> py::object { return f(profile); });
}

}  // namespace vx::py
