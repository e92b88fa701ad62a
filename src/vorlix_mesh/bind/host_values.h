// Small helpers for bindings that work on host objects through the C API:
// taking ownership of a new reference, the host's truth test, a method call
// without arguments and str(), all raising the pending host error as
// py::error_already_set.
#pragma once

#include "vorlix_mesh/function.h"

namespace vx::py {

// Own the new reference `o` (the result of a C API call); a null result
// raises the pending host error.
inline py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// bool(obj), as the host's truth test; its failure raises.
inline bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// obj.name()
inline py::object call_method(py::handle obj, PyObject* name) {
  return steal(PyObject_CallMethodNoArgs(obj.ptr(), name));
}

// str(obj)
inline py::object text_of(py::handle obj) { return steal(PyObject_Str(obj.ptr())); }

}  // namespace vx::py
