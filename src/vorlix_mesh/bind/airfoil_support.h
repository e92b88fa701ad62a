// Shared pieces of the airfoil profile library's bindings: one-dimensional
// float64 views of host sequences, whole-line printing of host text, and
// calls between module functions by name.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "../function.h"

namespace vx::py::airfoil {

// np.asarray(obj, dtype=np.float64) as a C-contiguous array; ValueError
// "<what> must be a one-dimensional array" for any other number of
// dimensions. Read it through vector_data / vector_size.
py::object float64_vector(py::handle obj, const char* what);
const double* vector_data(py::handle arr);
std::size_t vector_size(py::handle arr);

// obj.name() and str(obj), raising the host's error.
py::object call_method(py::handle obj, PyObject* name);
py::object text_of(py::handle obj);

// print(text) through the held built-in: one whole line of host text.
void print_text(py::handle text);

// `name(*positional, keyword=value)` with `name` looked up in the module
// namespace now. While it holds our own function for `def`, the C++ entry
// runs on the same objects (profiler events, traceback entry and parameter
// type tests as for a host call); otherwise the object is called through
// the host. `keyword` nullptr: positional arguments only.
py::object call_by_name(const FuncDef& def, std::initializer_list<py::handle> positional,
                        const char* keyword = nullptr, py::handle value = {});

}  // namespace vx::py::airfoil
