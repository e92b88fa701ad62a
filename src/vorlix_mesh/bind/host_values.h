// Small helpers for bindings that work on host objects through the C API:
// taking ownership of a new reference, the host's truth test, a method call
// without arguments, str(), pathlib resolution and whole console lines, all
// raising the pending host error as
// py::error_already_set.
#pragma once

#include <string>

#include "vorlix_mesh/function.h"
#include "vorlix_mesh/host.h"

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

// Path(p).resolve() with `Path` looked up in the module namespace now.
inline py::object resolved_path(py::handle p) { return global(VX_NAME("Path"))(p).attr("resolve")(); }

// str(Path(p).resolve())
inline py::object resolved_text(py::handle p) { return text_of(resolved_path(p)); }

// One console line built from host text pieces and printed whole.
class Line {
 public:
  Line& operator<<(const char* text) {
    append(py::str(text));
    return *this;
  }
  Line& operator<<(const std::string& text) {
    append(py::str(text));
    return *this;
  }
  // str(obj)
  Line& plain(py::handle obj) {
    append(text_of(obj));
    return *this;
  }
  // format(obj, format_text); "" gives what an f-string field writes
  Line& formatted(py::handle obj, const char* format_text = "") {
    append(steal(PyObject_Format(obj.ptr(), py::str(format_text).ptr())));
    return *this;
  }
  void print() {
    py::object text = steal(PyUnicode_Join(py::str("").ptr(), parts_.ptr()));
    steal(PyObject_CallOneArg(builtin(Builtin::print), text.ptr()));
  }

 private:
  void append(py::handle s) {
    if (PyList_Append(parts_.ptr(), s.ptr()) < 0) throw py::error_already_set();
  }
  py::list parts_;
};

}  // namespace vx::py
