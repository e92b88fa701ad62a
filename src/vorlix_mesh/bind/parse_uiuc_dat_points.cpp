// _parse_uiuc_dat_points: an airfoil coordinate file in the UIUC text layout
// into its title and an (M, 2) float64 point array.
//
// The file is read through the path object's read_text() (default encoding,
// strict). Plain ASCII text is cut into lines natively; any other text by
// the host's str.splitlines(), which knows the Unicode line boundaries. The
// title is the host's strip() of line 1, or the path's stem when that is
// empty. Each later line is split into fields natively; plain ASCII numbers
// convert natively, any other field goes to the host's float(), whose
// ValueError marks the line as no coordinate row. The line loop looks for
// Ctrl-C every 2^16 lines (a megabyte or so).
#include <string>
#include <vector>

#include "common/stop_check.h"
#include "formats/plot3d.h"
#include "formats/uiuc_airfoil.h"
#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/host.h"
#include "host_values.h"

namespace vx::py {
namespace {

// float(field) as the host gives it; false when it raises ValueError (or a
// subclass), which is cleared.
bool field_value(std::string_view field, double& out) {
  if (vx::formats::parse_plain_float(field, out)) return true;
  PyObject* text = PyUnicode_DecodeUTF8(field.data(), static_cast<Py_ssize_t>(field.size()), "strict");
  py::object holder = steal(text);
  PyObject* value = PyFloat_FromString(text);
  if (value == nullptr) {
    clear_expected({PyExc_ValueError});
    return false;
  }
  out = PyFloat_AS_DOUBLE(value);
  Py_DECREF(value);
  return true;
}

// The coordinate rows of the lines after the title.
class RowReader {
 public:
  void add(std::string_view line, bool ascii) {
    if (++lines_ % kStopLines == 0) check_interrupt();
    std::string_view fx, fy;
    if (!vx::formats::coordinate_row_fields(line, ascii, scratch_, fx, fy)) return;
    double x, y;
    if (!field_value(fx, x) || !field_value(fy, y)) return;
    xy.push_back(x);
    xy.push_back(y);
  }
  std::vector<double> xy;

 private:
  static constexpr std::size_t kStopLines = kStopBlock / 16;
  std::string scratch_;
  std::size_t lines_ = 0;
};

[[noreturn]] void raise_with_path(const char* format, py::handle path, std::size_t count = 0) {
  py::object shown = text_of(path);
  PyErr_Format(PyExc_ValueError, format, shown.ptr(), count);
  throw py::error_already_set();
}

py::object impl_parse_uiuc_dat_points(const Args& a) {
  py::handle path = a[0];
  py::object text = call_method(path, VX_NAME("read_text"));
  py::object title;
  RowReader rows;
  if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) {
    // Plain ASCII text: lines cut natively, as splitlines() would cut them.
    const char* pos = static_cast<const char*>(PyUnicode_DATA(text.ptr()));
    const char* end = pos + PyUnicode_GET_LENGTH(text.ptr());
    std::string_view line;
    if (vx::formats::next_ascii_line(pos, end, line)) {
      title = steal(PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size())));
      while (vx::formats::next_ascii_line(pos, end, line)) rows.add(line, true);
    }
  } else {
    py::object lines = call_method(text, VX_NAME("splitlines"));
    py::object seq = steal(PySequence_Fast(lines.ptr(), "splitlines() must return a sequence"));
    const Py_ssize_t n_lines = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    if (n_lines > 0) title = py::reinterpret_borrow<py::object>(items[0]);
    for (Py_ssize_t k = 1; k < n_lines; ++k) {
      PyObject* line = items[k];
      if (!PyUnicode_Check(line)) {
        PyErr_Format(PyExc_TypeError, "splitlines() returned %.200s, not str", Py_TYPE(line)->tp_name);
        throw py::error_already_set();
      }
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(line, &size);
      if (utf8 == nullptr) throw py::error_already_set();
      rows.add({utf8, static_cast<std::size_t>(size)}, PyUnicode_IS_ASCII(line));
    }
  }
  if (!title) raise_with_path("Airfoil file is empty: %U", path);
  py::object header = call_method(title, VX_NAME("strip"));
  if (!truthy(header)) header = steal(PyObject_GetAttr(path.ptr(), VX_NAME("stem")));

  const std::vector<double>& xy = rows.xy;
  const std::size_t m = xy.size() / 2;
  if (m < 4) raise_with_path("Expected at least 4 coordinate rows in %U, found %zu", path, m);
  double* data = nullptr;
  py::object points = new_float64({static_cast<std::int64_t>(m), 2}, &data);
  std::copy(xy.begin(), xy.end(), data);
  return py::make_tuple(header, points);
}

}  // namespace

extern const FuncDef def_parse_uiuc_dat_points{
    .name = "_parse_uiuc_dat_points",
    .params = {{"dat_path", Kind::Any, "Path"}},
    .doc = "Read a UIUC .dat file and return (header, points).",
    .impl = &impl_parse_uiuc_dat_points,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_parse_uiuc_dat_points);

}  // namespace vx::py
