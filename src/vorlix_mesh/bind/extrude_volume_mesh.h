// extrude_volume_mesh: the volume chain's entry.
#pragma once

#include "vorlix_mesh/function.h"

namespace vx::py {

extern const FuncDef def_extrude_volume_mesh;

}  // namespace vx::py
