// is_naca4 / parse_naca4: NACA 4-digit profile tokens.
//
// The token rules are the host's text rules (full Unicode lower-casing,
// white space and digit properties, int() of a digit character), so the
// normalisation calls the host's str methods instead of imitating them.
#include "../../wing_surface_mesh/naca4.h"
#include "../function.h"
#include "../host.h"

namespace vx::py {
namespace {

// token.lower().replace("naca", "").strip()
py::str naca_digits(py::handle token) {
  py::object lowered = token.attr("lower")();
  py::object removed = lowered.attr("replace")("naca", "");
  return removed.attr("strip")();
}

bool digits_ok(const py::str& digits) {
  return PyUnicode_GetLength(digits.ptr()) == 4 && py::bool_(digits.attr("isdigit")());
}

long digit_value(py::handle text) {
  py::object v = py::reinterpret_steal<py::object>(PyLong_FromUnicodeObject(text.ptr(), 10));
  if (!v) throw py::error_already_set();
  return PyLong_AsLong(v.ptr());
}

py::object impl_is_naca4(const Args& a) { return py::bool_(digits_ok(naca_digits(a[0]))); }

py::object impl_parse_naca4(const Args& a) {
  py::str digits = naca_digits(a[0]);
  if (!digits_ok(digits)) {
    PyErr_Format(PyExc_ValueError, "Expected a NACA 4-digit profile (e.g. 'naca0012'), got '%U'", a.ptr(0));
    throw py::error_already_set();
  }
  long m = digit_value(digits[py::int_(0)]);
  long p = digit_value(digits[py::int_(1)]);
  long tt = digit_value(digits[py::slice(2, 4, 1)]);
  vx::ws::Naca4 n = vx::ws::naca4_parameters(m, p, tt);
  return py::make_tuple(n.camber, n.camber_loc, n.thick);
}

}  // namespace

extern const FuncDef def_is_naca4{"is_naca4",
                                  {{"profile", Kind::ExactStr, "str"}},
                                  nullptr,
                                  nullptr,
                                  "Return True if profile is a NACA 4-digit token like naca2412 or 2412.",
                                  &impl_is_naca4,
                                  false,
                                  "wing_surface_mesh"};
VX_REGISTER(def_is_naca4);

extern const FuncDef def_parse_naca4{
    "parse_naca4",
    {{"profile", Kind::ExactStr, "str"}},
    nullptr,
    nullptr,
    summary_with_notes("Parse a NACA 4-digit profile string into (camber, camber_loc, thick).",
                       "naca4512 -> camber=0.04, camber_loc=0.5, thick=0.12\n"
                       "naca0012 -> camber=0.0, camber_loc=0.0, thick=0.12"),
    &impl_parse_naca4,
    false,
    "wing_surface_mesh"};
VX_REGISTER(def_parse_naca4);

}  // namespace vx::py
