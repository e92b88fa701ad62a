// Bilinear blend of four patch corners.
//
// Inputs:  p00, p10, p01, p11  (dim,) corners at (u, v) = (0,0), (1,0), (0,1), (1,1)
//          dim                 number of components
//          u, v                patch coordinates (values outside [0, 1] extrapolate)
// Output:  out  (dim,) ((w00 p00 + w10 p10) + w01 p01) + w11 p11 with
//               w00 = (1-u)(1-v), w10 = u(1-v), w01 = (1-u)v, w11 = uv
//
// bilinear_weights gives the four weights alone, for corners that are not
// float arrays.
#pragma once

#include <cstddef>

namespace vx::wing_fea_mesh {

void bilinear_weights(double u, double v, double w[4]);

void bilinear_point(const double* p00, const double* p10, const double* p01, const double* p11, std::size_t dim,
                    double u, double v, double* out);

}  // namespace vx::wing_fea_mesh
