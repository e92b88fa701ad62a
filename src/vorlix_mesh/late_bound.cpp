#include "late_bound.h"

namespace vx::py {

bool holds_own(const FuncDef& def) {
  try {
    return is_function_of(global(name_of(def)).ptr(), def);
  } catch (py::error_already_set&) {
    return false;
  }
}

py::tuple unpack_exactly(py::handle result, Py_ssize_t n) {
  if (PyTuple_CheckExact(result.ptr()) || PyList_CheckExact(result.ptr())) {
    Py_ssize_t k = PySequence_Fast_GET_SIZE(result.ptr());
    if (k == n) return py::reinterpret_steal<py::tuple>(PySequence_Tuple(result.ptr()));
    if (k > n) {
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    } else {
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, k);
    }
    throw py::error_already_set();
  }
  PyObject* it = PyObject_GetIter(result.ptr());
  if (it == nullptr) {
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(result.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::tuple out(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyIter_Next(it);
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
      throw py::error_already_set();
    }
    PyTuple_SET_ITEM(out.ptr(), i, item);
  }
  PyObject* extra = PyIter_Next(it);
  if (extra != nullptr) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

}  // namespace vx::py
