// min(ids) as the host computes it (a list of plain ints directly); the
// host's ValueError for an empty collection.
#pragma once

#include "vorlix_mesh/function.h"

namespace vx::py {

py::object smallest_id(py::handle ids);

}  // namespace vx::py
