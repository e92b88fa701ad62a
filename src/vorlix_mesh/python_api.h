// What every file of the module sees of its host: the host's C API,
// NumPy's compiled interface (numpy_api.h) and pybind11's object handles,
// spelled `py::` inside vx::py.
//
// The function type (function.h) and the conversions (convert.h) both build
// on this header alone, so neither needs the other.
#pragma once

#include "numpy_api.h"

#include <pybind11/pybind11.h>

namespace vx::py {
namespace py = pybind11;
}  // namespace vx::py
