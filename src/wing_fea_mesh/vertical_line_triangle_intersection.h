// Height at which the vertical line x = x_line, y = y_line pierces one triangle.
//
// Inputs:  x_line, y_line  the line
//          tri             (3, 3) row-major corners p0, p1, p2 (x, y, z)
//          z_tol           tolerance on |det| of the projected 2 x 2 system
//                          (an area; |det| <= z_tol is no hit, NaN is solved)
// Output:  z               (w z0 + u z1) + v z2 with barycentric u, v and
//                          w = (1 - u) - v, when all three are >= -1e-8
// Returns: true on a hit; false for a degenerate projection, a singular
//          solve or a line outside the triangle
#pragma once

namespace vx::wing_fea_mesh {

bool vertical_line_triangle_intersection(double x_line, double y_line, const double tri[9], double z_tol,
                                         double& z);

}  // namespace vx::wing_fea_mesh
