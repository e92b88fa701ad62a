#include "polygon_area_vector.h"

namespace vx::volume_mesh {

void polygon_area_vector(const double* pts, std::size_t n, double out[3]) {
  double ax = 0.0, ay = 0.0, az = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* a = pts + 3 * i;
    const double* b = pts + 3 * ((i + 1) % n);
    // cross(a, b), component by component as products then one difference
    double cx = a[1] * b[2] - a[2] * b[1];
    double cy = a[2] * b[0] - a[0] * b[2];
    double cz = a[0] * b[1] - a[1] * b[0];
    ax += cx;
    ay += cy;
    az += cz;
  }
  out[0] = 0.5 * ax;
  out[1] = 0.5 * ay;
  out[2] = 0.5 * az;
}

}  // namespace vx::volume_mesh
