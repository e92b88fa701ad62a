// Build the projection column table of a triangle array.
//
// Inputs:  tri   (n, 3, 3) row-major float64 triangles (triangle, corner, xyz)
//          n     number of triangles (0 allowed)
// Output:  out   the fourteen columns of projection_table.h, n rows each;
//                every product rounded separately (no fused multiply-add),
//                a NaN coordinate making its bounds NaN
//          stop  called between blocks of triangles (common/stop_check.h)
#pragma once

#include <cstddef>

#include "common/stop_check.h"
#include "projection_table.h"

namespace vx::wing_fea_mesh {

void prepare_projection_triangles(const double* tri, std::size_t n, const ProjectionTableOut& out,
                                  StopCheck stop = never_stop);

}  // namespace vx::wing_fea_mesh
