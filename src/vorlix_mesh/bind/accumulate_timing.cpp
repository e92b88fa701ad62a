// _accumulate_timing: the one writer of a stage-timing mapping.
#include "accumulate_timing.h"

#include "vorlix_mesh/late_bound.h"

namespace vx::py {
namespace {

// timings[name] = timings.get(name, 0.0) + dt
void accumulate(PyObject* timings, PyObject* name, double dt) {
  PyObject* prev = PyDict_GetItemWithError(timings, name);
  if (prev == nullptr && PyErr_Occurred()) throw py::error_already_set();
  py::object sum;
  if (prev == nullptr) {
    sum = py::float_(0.0 + dt);
  } else if (PyFloat_CheckExact(prev)) {
    sum = py::float_(PyFloat_AS_DOUBLE(prev) + dt);
  } else {
    py::float_ rhs(dt);
    PyObject* r = PyNumber_Add(prev, rhs.ptr());
    if (r == nullptr) throw py::error_already_set();
    sum = py::reinterpret_steal<py::object>(r);
  }
  if (PyDict_SetItem(timings, name, sum.ptr()) < 0) throw py::error_already_set();
}

py::object impl(const Args& a) {
  accumulate(a.ptr(0), a.ptr(1), a.real(2));
  return py::none();
}

}  // namespace

extern const FuncDef def_accumulate_timing{
    .name = "_accumulate_timing",
    .params = {{"timings", Kind::ExactDict, "Dict[str, float]"}, {"name", Kind::ExactStr, "str"}, {"dt", Kind::Real, "float"}},
    .return_annotation = "None",
    .doc = sectioned_doc("Accumulate one profiling sample into the shared timing dictionary.",
                         {{"`timings`", "mapping from a timing key (ending in \"_s\") to accumulated seconds."},
                          {"`name`", "timing key of the sample."},
                          {"`dt`", "seconds to add; a missing entry counts as 0.0."}},
                         {"updates `timings[name]` in place and returns None."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_accumulate_timing);

void accumulate_timing(py::dict& timings, PyObject* name, double dt) {
  call_by_name(
      def_accumulate_timing,
      [&] { accumulate(timings.ptr(), name, dt); },
      [&](py::handle f) { f(timings, py::handle(name), py::float_(dt)); });
}

}  // namespace vx::py
