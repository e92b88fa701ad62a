// _parse_uiuc_dat_points: an airfoil coordinate file in the UIUC text layout
// into its title and an (M, 2) float64 point array.
//
// The file is read through the path object's read_text() (default encoding,
// strict) and cut into lines by the host's str.splitlines(); the title is
// the host's strip() of line 1, or the path's stem when that is empty. Each
// later line is split into fields natively; plain ASCII numbers convert
// natively, any other field goes to the host's float(), whose ValueError
// marks the line as no coordinate row.
#include <string>
#include <vector>

#include "../../common/errors.h"
#include "../../volume_mesh/plot3d_text.h"
#include "../../wing_surface_mesh/coordinate_row_fields.h"
#include "../convert.h"
#include "../host.h"
#include "host_values.h"

namespace vx::py {
namespace {

// float(field) as the host gives it; false when it raises ValueError (or a
// subclass), which is cleared.
bool field_value(std::string_view field, double& out) {
  if (vx::vm::parse_plain_float(field, out)) return true;
  PyObject* text = PyUnicode_DecodeUTF8(field.data(), static_cast<Py_ssize_t>(field.size()), "strict");
  py::object holder = steal(text);
  PyObject* value = PyFloat_FromString(text);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  out = PyFloat_AS_DOUBLE(value);
  Py_DECREF(value);
  return true;
}

py::object impl_parse_uiuc_dat_points(const Args& a) {
  py::handle path = a[0];
  py::object text = steal(PyObject_CallMethodNoArgs(path.ptr(), VX_NAME("read_text")));
  py::object lines = steal(PyObject_CallMethodNoArgs(text.ptr(), VX_NAME("splitlines")));
  py::object seq = steal(PySequence_Fast(lines.ptr(), "splitlines() must return a sequence"));
  const Py_ssize_t n_lines = PySequence_Fast_GET_SIZE(seq.ptr());
  if (n_lines == 0) {
    py::object shown = steal(PyObject_Str(path.ptr()));
    PyErr_Format(PyExc_ValueError, "Airfoil file is empty: %U", shown.ptr());
    throw py::error_already_set();
  }
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  py::object header = steal(PyObject_CallMethodNoArgs(items[0], VX_NAME("strip")));
  if (!truthy(header)) header = steal(PyObject_GetAttr(path.ptr(), VX_NAME("stem")));

  std::vector<double> xy;
  std::string scratch;
  std::string_view fx, fy;
  for (Py_ssize_t k = 1; k < n_lines; ++k) {
    PyObject* line = items[k];
    if (!PyUnicode_Check(line)) {
      PyErr_Format(PyExc_TypeError, "splitlines() returned %.200s, not str", Py_TYPE(line)->tp_name);
      throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(line, &size);
    if (utf8 == nullptr) throw py::error_already_set();
    if (!vx::ws::coordinate_row_fields({utf8, static_cast<std::size_t>(size)}, PyUnicode_IS_ASCII(line), scratch,
                                       fx, fy)) {
      continue;
    }
    double x, y;
    if (!field_value(fx, x) || !field_value(fy, y)) continue;
    xy.push_back(x);
    xy.push_back(y);
  }
  const std::size_t m = xy.size() / 2;
  if (m < 4) {
    py::object shown = steal(PyObject_Str(path.ptr()));
    PyErr_Format(PyExc_ValueError, "Expected at least 4 coordinate rows in %U, found %zu", shown.ptr(), m);
    throw py::error_already_set();
  }
  double* data = nullptr;
  py::object points = new_float64({static_cast<std::int64_t>(m), 2}, &data);
  std::copy(xy.begin(), xy.end(), data);
  return py::make_tuple(header, points);
}

}  // namespace

extern const FuncDef def_parse_uiuc_dat_points{"_parse_uiuc_dat_points",
                                               {{"dat_path", Kind::Any, "Path"}},
                                               nullptr,
                                               nullptr,
                                               "Read a UIUC .dat file and return (header, points).",
                                               &impl_parse_uiuc_dat_points,
                                               false,
                                               "wing_surface_mesh"};
VX_REGISTER(def_parse_uiuc_dat_points);

}  // namespace vx::py
