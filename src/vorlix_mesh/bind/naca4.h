// is_naca4 and parse_naca4 as other module functions reach them.
#pragma once

#include "vorlix_mesh/function.h"

namespace vx::py {

extern const FuncDef def_is_naca4;
extern const FuncDef def_parse_naca4;

// `is_naca4(profile)` / `parse_naca4(profile)` through the module namespace,
// `profile` passed positionally. Return the result unchanged: a bool / a
// tuple of three floats from our functions, whatever a host replacement
// returned otherwise.
py::object call_is_naca4(py::handle profile);
py::object call_parse_naca4(py::handle profile);

}  // namespace vx::py
