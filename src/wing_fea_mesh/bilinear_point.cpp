#include "bilinear_point.h"

namespace vx::wing_fea_mesh {

void bilinear_weights(double u, double v, double w[4]) {
  const double a = 1.0 - u;
  const double b = 1.0 - v;
  w[0] = a * b;
  w[1] = u * b;
  w[2] = a * v;
  w[3] = u * v;
}

void bilinear_point(const double* p00, const double* p10, const double* p01, const double* p11, std::size_t dim,
                    double u, double v, double* out) {
  double w[4];
  bilinear_weights(u, v, w);
  for (std::size_t k = 0; k < dim; ++k) out[k] = ((w[0] * p00[k] + w[1] * p10[k]) + w[2] * p01[k]) + w[3] * p11[k];
}

}  // namespace vx::wing_fea_mesh
