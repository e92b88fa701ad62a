// The module's hold on its host: the module namespace, the built-ins held
// from the import on, name lookup at call time, printing and the clock.
#pragma once

#include "function.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace vx::py {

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

// Everything the module holds of its host, in one place: the module object
// whose body ran (nullptr before the import and after a failed one) and its
// namespace, the built-ins fetched at import, and the interned names of the
// module's functions.
struct ModuleState {
  PyObject* module = nullptr;
  PyObject* dict = nullptr;  // borrowed from module
  std::array<PyObject*, static_cast<std::size_t>(Builtin::count_)> builtins{};
  std::unordered_map<const FuncDef*, PyObject*> names;
  // Interned strings and small ints the functions use, by their text/value.
  std::unordered_map<std::string_view, PyObject*> strings;
  std::unordered_map<long, PyObject*> ints;
};
ModuleState& module_state();

inline PyObject* builtin(Builtin b) { return module_state().builtins[static_cast<std::size_t>(b)]; }  // borrowed
// The interned name of `def`, made on first use and held for the life of
// the process.
PyObject* name_of(const FuncDef& def);
// The interned str `text` and the int `value`, held the same way (borrowed).
PyObject* interned(std::string_view text);
PyObject* held_int(long value);
int hold_builtins();

inline PyObject* module_object() { return module_state().module; }
inline PyObject* module_dict() { return module_state().dict; }           // exec step: fetch them (NameError when missing)

// An interned name, made on first use and kept for the life of the process
// (`text` must outlive the process: a literal or a static table entry).
#define VX_NAME(text) ::vx::py::interned(text)

// Look a module-level name up as the functions do at call time: the module
// namespace first, then the host's built-ins; NameError "name '...' is not
// defined" otherwise.
py::object global(PyObject* name);
inline py::object global(const char* name) { return global(py::str(name).ptr()); }

// Print one line through the held built-in print: UTF-8 text, or host text.
void print_line(std::string_view line);
void print_text(py::handle text);

// `time.perf_counter()` with `time` looked up in the module namespace.
double perf_counter();

// Raise a pending KeyboardInterrupt (or another signal handler's exception)
// as py::error_already_set; returns at once when none is pending. Long
// native loops call it between items (common/stop_check.h).
void check_interrupt();

// Module state management used by the import (module.cpp).
void set_module_object(PyObject* module);  // steals nothing; holds a strong reference
void clear_module_object();

}  // namespace vx::py
