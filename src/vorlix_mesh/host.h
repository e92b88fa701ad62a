// The module's hold on its host: the module namespace, the built-ins held
// from the import on, name lookup at call time, printing and the clock.
#pragma once

#include "function.h"

#include <string_view>


namespace vx::py {

// The module object whose body ran (nullptr before the import and after a
// failed one) and its namespace.
PyObject* module_object();
PyObject* module_dict();

// Built-ins fetched once during the import; the functions call these, never
// a module attribute of the same name.
enum class Builtin {
  round,
  RuntimeError,
  import_,
  ValueError,
  sum,
  range,
  enumerate,
  print,
  SystemExit,
  sorted,
  min,
  zip,
  max,
  reversed,
  count_
};
PyObject* builtin(Builtin b);  // borrowed
int hold_builtins();           // exec step: fetch them (NameError when missing)

// An interned name, made on first use and kept for the life of the process.
#define VX_NAME(text)                                                 \
  ([]() -> PyObject* {                                                \
    static PyObject* interned_ = PyUnicode_InternFromString(text);    \
    return interned_;                                                 \
  }())

// Look a module-level name up as the functions do at call time: the module
// namespace first, then the host's built-ins; NameError "name '...' is not
// defined" otherwise.
py::object global(PyObject* name);
inline py::object global(const char* name) { return global(py::str(name).ptr()); }

// Print one line through the held built-in print.
void print_line(std::string_view line);

// `time.perf_counter()` with `time` looked up in the module namespace.
double perf_counter();

// Module state management used by the import (module.cpp).
void set_module_object(PyObject* module);  // steals nothing; holds a strong reference
void clear_module_object();

}  // namespace vx::py
