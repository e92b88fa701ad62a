// find_existing_airfoil_file as other module functions reach it.
#pragma once

#include "vorlix_mesh/function.h"

namespace vx::py {

extern const FuncDef def_find_existing_airfoil_file;

// `find_existing_airfoil_file(profile, profiles_dir)` through the module
// namespace, both passed positionally. Returns the result unchanged: a path
// or None from our function, whatever a host replacement returned otherwise.
py::object call_find_existing_airfoil_file(py::handle profile, py::handle profiles_dir);

}  // namespace vx::py
