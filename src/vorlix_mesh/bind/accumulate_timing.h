#pragma once

#include "vorlix_mesh/function.h"

namespace vx::py {

extern const FuncDef def_accumulate_timing;

// `_accumulate_timing(timings, name, dt)` through the module namespace.
void accumulate_timing(py::dict& timings, PyObject* name, double dt);

}  // namespace vx::py
