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
//   return call_by_name(
//       def_compute_face_geometry,
//       [&] { return volume_mesh::compute_face_geometry(...); },          // native
//       [&](py::handle f) { return from_host(f(to_host(...))); });  // rebound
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

// Whether the module name of `def` holds this module's own function now. A
// name the lookup cannot read counts as not our own: the call by name then
// meets the same error and raises it.
bool holds_own(const FuncDef& def);

// The call of the module function `def` by its name at call time: while the
// name holds this module's own function built from `def`, `native()` runs as
// that function (call_native); otherwise `host(f)` calls the object the host
// bound in its place and returns its result, checked and converted.
template <class Native, class Host>
auto call_by_name(const FuncDef& def, Native&& native, Host&& host) -> decltype(native()) {
  // One result type for both roads: no silent conversion of the host's result.
  static_assert(std::is_same_v<decltype(native()), std::invoke_result_t<Host, py::handle>>);
  py::object f = global(name_of(def));
  if (is_function_of(f.ptr(), def)) return call_native(def, std::forward<Native>(native));
  return host(f);
}

// The same with the argument binding a host call would make first (type
// tests, real conversions): `bind()` runs on the native road only, before
// the function's profiler event, and its errors carry no extra entry.
template <class Bind, class Native, class Host>
auto call_by_name(const FuncDef& def, Bind&& bind, Native&& native, Host&& host) -> decltype(native()) {
  static_assert(std::is_same_v<decltype(native()), std::invoke_result_t<Host, py::handle>>);
  py::object f = global(name_of(def));
  if (!is_function_of(f.ptr(), def)) return host(f);
  bind();
  return call_native(def, std::forward<Native>(native));
}

// Unpack exactly `n` values from an iterable result, as `a, b = f(...)` does
// (ValueError "too many values to unpack (expected n)" /
// "not enough values to unpack (expected n, got k)").
py::tuple unpack_exactly(py::handle result, Py_ssize_t n);

}  // namespace vx::py
