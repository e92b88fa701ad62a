// Calls between module functions.
//
// The functions reach one another by name through the module namespace at
// the moment of the call, so a host that rebinds a module attribute changes
// what later calls use. A call site looks the name up each time; while it
// still holds our own function object for the expected definition, the
// C++ entry runs directly on native data (with the same profiler events and
// traceback entry as a host call); otherwise the arguments are converted,
// the object is called through the host and its result checked as the
// caller would.
//
//   py::object f = vx::py::global(VX_NAME("compute_face_geometry"));
//   if (vx::py::is_function_of(f.ptr(), def_compute_face_geometry))
//     geom = vx::py::call_native(def_compute_face_geometry, [&] { return native(...); });
//   else
//     geom = from_host(f(to_host(...)));
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "host.h"

namespace vx::py {

// Run `body` as the module function `def`: profiler call/return events when
// a profile function is installed, and a "vorlix_mesh.<name>" traceback entry
// when it raises. Errors leave as py::error_already_set.
template <class F>
auto call_native(const FuncDef& def, F&& body) -> decltype(body()) {
  ProfileScope prof;
  if (!prof.enter(def.name, def.unit, 1)) throw py::error_already_set();
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      if (prof.active() && !prof.leave(Py_None)) throw py::error_already_set();
    } else {
      auto result = body();
      if (prof.active() && !prof.leave(Py_None)) throw py::error_already_set();
      return result;
    }
  } catch (...) {
    set_error_from_current_exception();
    add_traceback(def);
    prof.leave(nullptr);
    throw py::error_already_set();
  }
}

// Unpack exactly `n` values from an iterable result, as `a, b = f(...)` does
// (ValueError "too many values to unpack (expected n)" /
// "not enough values to unpack (expected n, got k)").
py::tuple unpack_exactly(py::handle result, Py_ssize_t n);

}  // namespace vx::py
