// distribute_span_grid: the wing's spanwise cells split over its segments.
//
// A span_grid that is a plain int and spans that are a list or tuple of
// plain floats and ints run in C++: with the sizes bounded below, double
// arithmetic gives exactly what the host's int and float arithmetic gives.
// Anything else (other number types, huge ints, other iterables) runs the
// same steps through the host's own operators.
#include "wing_surface_mesh/distribute_span_grid.h"

#include <cmath>
#include <optional>
#include <vector>

#include "vorlix_mesh/late_bound.h"
#include "host_values.h"
#include "surface_generator_calls.h"

namespace vx::py {
namespace {

// Counts, spans and the number of spans up to 2^26: every integer sum and
// product stays below 2^53, where doubles are exact.
constexpr double kSmall = 67108864.0;
constexpr double kExactInDouble = 9007199254740992.0;

std::optional<double> small_int(PyObject* o) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || std::fabs(static_cast<double>(v)) > kSmall) return std::nullopt;
  return static_cast<double>(v);
}

std::optional<py::object> native_distribute(py::handle span_grid, py::handle segment_spans) {
  PyObject* seq = segment_spans.ptr();
  if (!PyLong_CheckExact(span_grid.ptr()) || !(PyList_CheckExact(seq) || PyTuple_CheckExact(seq)))
    return std::nullopt;
  const std::optional<double> grid = small_int(span_grid.ptr());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  if (!grid || static_cast<double>(n) > kSmall) return std::nullopt;
  std::vector<double> spans(static_cast<std::size_t>(n));
  bool all_int = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    if (PyFloat_CheckExact(item)) {
      spans[i] = PyFloat_AS_DOUBLE(item);
      all_int = false;
    } else if (PyLong_CheckExact(item)) {
      const std::optional<double> v = small_int(item);
      if (!v) return std::nullopt;
      spans[i] = *v;
    } else {
      return std::nullopt;
    }
  }
  const std::vector<double> cells = vx::wing_surface_mesh::distribute_span_grid(*grid, spans, all_int);
  for (double c : cells)
    if (std::fabs(c) > kExactInDouble) return std::nullopt;  // the host's exact ints differ from here on
  py::list out(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) PyList_SET_ITEM(out.ptr(), i, PyLong_FromDouble(cells[i]));
  return out;
}

// The next item, or null at the end. A pending signal is raised first, so an
// endless or huge iterable of spans stops on Ctrl-C.
py::object next_item(PyObject* it) {
  check_interrupt();
  PyObject* item = PyIter_Next(it);
  if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

py::object host_distribute(py::handle span_grid, py::handle segment_spans) {
  py::object total = py::int_(0);
  py::object it = steal(PyObject_GetIter(segment_spans.ptr()));
  while (py::object s = next_item(it.ptr())) total = steal(PyNumber_Add(total.ptr(), s.ptr()));
  py::handle round = builtin(Builtin::round), max = builtin(Builtin::max);
  py::int_ one(1);
  py::list cells;
  it = steal(PyObject_GetIter(segment_spans.ptr()));
  while (py::object s = next_item(it.ptr())) {
    py::object share = steal(PyNumber_TrueDivide(steal(PyNumber_Multiply(span_grid.ptr(), s.ptr())).ptr(),
                                                 total.ptr()));
    cells.append(max(one, round(share)));
  }
  const Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
  if (n == 0) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    throw py::error_already_set();
  }
  py::object last = cells[n - 1];
  py::object with_grid = steal(PyNumber_Add(last.ptr(), span_grid.ptr()));
  py::object counted = py::handle(builtin(Builtin::sum))(cells);
  cells[n - 1] = max(one, steal(PyNumber_Subtract(with_grid.ptr(), counted.ptr())));
  return cells;
}

py::object distribute(py::handle span_grid, py::handle segment_spans) {
  if (std::optional<py::object> r = native_distribute(span_grid, segment_spans)) return *r;
  return host_distribute(span_grid, segment_spans);
}

py::object impl(const Args& a) { return distribute(a[0], a[1]); }

}  // namespace

extern const FuncDef def_distribute_span_grid{
    .name = "distribute_span_grid",
    .params = {{"span_grid"}, {"segment_spans"}},
    .doc = "Distribute spanwise grid cells across segments proportionally to their span fraction.",
    .impl = &impl,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_distribute_span_grid);

py::object call_distribute_span_grid(py::handle span_grid, py::handle segment_spans) {
  return call_by_name(
      def_distribute_span_grid,
      [&] { return distribute(span_grid, segment_spans); },
      [&](py::handle f) { return py::object(f(span_grid, segment_spans)); });
}

}  // namespace vx::py
