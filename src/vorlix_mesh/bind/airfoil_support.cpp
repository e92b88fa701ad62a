#include "airfoil_support.h"

#include <string>

#include "../../common/errors.h"
#include "../host.h"
#include "../late_bound.h"
#include "host_values.h"

namespace vx::py::airfoil {

py::object float64_vector(py::handle obj, const char* what) {
  PyObject* arr = PyArray_FromAny(obj.ptr(), PyArray_DescrFromType(NPY_FLOAT64), 0, 0,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
  py::object out = steal(arr);
  if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(arr)) != 1) {
    vx::value_error(std::string(what) + " must be a one-dimensional array");
  }
  return out;
}

const double* vector_data(py::handle arr) {
  return static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.ptr())));
}

std::size_t vector_size(py::handle arr) {
  return static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(arr.ptr()), 0));
}

py::object call_method(py::handle obj, PyObject* name) {
  return steal(PyObject_CallMethodNoArgs(obj.ptr(), name));
}

py::object text_of(py::handle obj) { return steal(PyObject_Str(obj.ptr())); }

void print_text(py::handle text) { steal(PyObject_CallOneArg(builtin(Builtin::print), text.ptr())); }

py::object call_by_name(const FuncDef& def, std::initializer_list<py::handle> positional, const char* keyword,
                        py::handle value) {
  py::object f = global(py::str(def.name).ptr());
  const std::size_t n = positional.size() + (keyword != nullptr ? 1 : 0);
  if (is_function_of(f.ptr(), def) && n == def.params.size()) {
    Args args;
    for (py::handle h : positional) args.obj_[args.n_++] = h.ptr();
    if (keyword != nullptr) args.obj_[args.n_++] = value.ptr();
    for (std::size_t i = 0; i < args.n_; ++i) bind_type_test(def, i, args.obj_[i]);
    return call_native(def, [&] { return def.impl(args); });
  }
  py::tuple pos(positional.size());
  std::size_t i = 0;
  for (py::handle h : positional) pos[i++] = py::reinterpret_borrow<py::object>(h);
  if (keyword == nullptr) return steal(PyObject_Call(f.ptr(), pos.ptr(), nullptr));
  py::dict kwargs;
  kwargs[keyword] = value;
  return steal(PyObject_Call(f.ptr(), pos.ptr(), kwargs.ptr()));
}

}  // namespace vx::py::airfoil
