#include "vertical_line_triangle_intersection.h"

#include <cmath>

namespace vx::wing_fea_mesh {

bool vertical_line_triangle_intersection(double x_line, double y_line, const double tri[9], double z_tol,
                                         double& z) {
  const double ax = tri[0], ay = tri[1];
  const double abx = tri[3] - ax, aby = tri[4] - ay;
  const double acx = tri[6] - ax, acy = tri[7] - ay;
  const double p = abx * acy;
  const double q = acx * aby;
  const double det = p - q;
  if (std::fabs(det) <= z_tol) return false;  // degenerate in x-y (a vertical facet); NaN is solved
  if (det == 0.0) return false;               // singular system (only with a negative tolerance)

  // Cramer's rule on [b - a, c - a] (u, v) = (x_line, y_line) - a.
  const double rx = x_line - ax, ry = y_line - ay;
  const double un = rx * acy - ry * acx;
  const double vn = abx * ry - aby * rx;
  const double u = un / det;
  const double v = vn / det;
  const double w = (1.0 - u) - v;
  constexpr double bary_tol = -1e-8;
  if (u < bary_tol || v < bary_tol || w < bary_tol) return false;
  const double wz = w * tri[2];
  const double uz = u * tri[5];
  const double vz = v * tri[8];
  z = (wz + uz) + vz;
  return true;
}

}  // namespace vx::wing_fea_mesh
