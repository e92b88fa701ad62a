// compute_d0 as other module functions reach it.
#pragma once

#include "vorlix_mesh/function.h"

namespace vx::py {

extern const FuncDef def_compute_d0;

// `compute_d0(y_plus, mach_number, reynolds_number, ref_chord)` through the
// module namespace, the four values passed positionally as host floats.
// Returns the result unchanged: a host float or complex from our function,
// whatever a host replacement returned otherwise.
py::object call_compute_d0(double y_plus, double mach_number, double reynolds_number, double ref_chord);

}  // namespace vx::py
