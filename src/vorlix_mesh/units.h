#pragma once

#include "function.h"

namespace vx::py {

// Run the module body's source units in order. On failure returns -1 with
// the host error set and the position of the failing statement.
int run_source_units(PyObject* module_dict, int* failed_statement);

}  // namespace vx::py
