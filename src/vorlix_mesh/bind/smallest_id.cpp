#include "smallest_id.h"

#include "vorlix_mesh/host.h"
#include "host_values.h"

namespace vx::py {

py::object smallest_id(py::handle ids) {
  if (PyList_CheckExact(ids.ptr()) && PyList_GET_SIZE(ids.ptr()) > 0) {
    Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    long long best = 0;
    bool plain = true;
    for (Py_ssize_t i = 0; i < n && plain; ++i) {
      PyObject* v = PyList_GET_ITEM(ids.ptr(), i);
      int overflow = 0;
      long long x = PyLong_CheckExact(v) ? PyLong_AsLongLongAndOverflow(v, &overflow) : (overflow = 1, 0);
      plain = !overflow;
      if (i == 0 || x < best) best = x;
    }
    if (plain) return steal(PyLong_FromLongLong(best));
  }
  return steal(PyObject_CallOneArg(builtin(Builtin::min), ids.ptr()));
}

}  // namespace vx::py
