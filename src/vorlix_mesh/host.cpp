#include "host.h"

#include <array>

namespace vx::py {
namespace {

ModuleState g_state;

constexpr const char* kBuiltinNames[] = {
    "round", "RuntimeError", "__import__", "ValueError", "sum", "range", "enumerate",
    "print", "SystemExit", "sorted", "min", "zip", "max", "reversed",
};

}  // namespace

ModuleState& module_state() { return g_state; }

PyObject* name_of(const FuncDef& def) {
  PyObject*& name = g_state.names[&def];
  if (name == nullptr) {
    name = PyUnicode_InternFromString(def.name);
    if (name == nullptr) throw py::error_already_set();
  }
  return name;
}

void set_module_object(PyObject* module) {
  Py_XSETREF(g_state.module, Py_NewRef(module));
  g_state.dict = PyModule_GetDict(module);
}

void clear_module_object() {
  g_state.dict = nullptr;
  Py_CLEAR(g_state.module);
}

int hold_builtins() {
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed dict
  if (builtins == nullptr) return -1;
  for (std::size_t i = 0; i < g_state.builtins.size(); ++i) {
    if (g_state.builtins[i] != nullptr) continue;
    PyObject* name = PyUnicode_InternFromString(kBuiltinNames[i]);
    if (name == nullptr) return -1;
    PyObject* obj = PyDict_GetItemWithError(builtins, name);
    if (obj == nullptr) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
      Py_DECREF(name);
      return -1;
    }
    Py_DECREF(name);
    g_state.builtins[i] = Py_NewRef(obj);
  }
  return 0;
}

PyObject* interned(std::string_view text) {
  PyObject*& s = g_state.strings[text];
  if (s == nullptr) {
    s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (s == nullptr) throw py::error_already_set();
    PyUnicode_InternInPlace(&s);
  }
  return s;
}

PyObject* held_int(long value) {
  PyObject*& i = g_state.ints[value];
  if (i == nullptr) {
    i = PyLong_FromLong(value);
    if (i == nullptr) throw py::error_already_set();
  }
  return i;
}

py::object global(PyObject* name) {
  if (g_state.dict != nullptr) {
    PyObject* obj = PyDict_GetItemWithError(g_state.dict, name);
    if (obj != nullptr) return py::reinterpret_borrow<py::object>(obj);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins != nullptr) {
    PyObject* obj = PyDict_GetItemWithError(builtins, name);
    if (obj != nullptr) return py::reinterpret_borrow<py::object>(obj);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw py::error_already_set();
}

void print_line(std::string_view line) {
  PyObject* text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
  if (text == nullptr) throw py::error_already_set();
  print_text(py::reinterpret_steal<py::object>(text));
}

void print_text(py::handle text) {
  PyObject* r = PyObject_CallOneArg(builtin(Builtin::print), text.ptr());
  if (r == nullptr) throw py::error_already_set();
  Py_DECREF(r);
}

void check_interrupt() {
  if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

double perf_counter() {
  // Long runs read the clock between their steps; this is where a pending
  // KeyboardInterrupt (or another signal handler's exception) gets raised,
  // so a march or a write can be interrupted.
  check_interrupt();
  py::object time = global(VX_NAME("time"));
  py::object value = time.attr(VX_NAME("perf_counter"))();
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

}  // namespace vx::py
