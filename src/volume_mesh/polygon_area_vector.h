// Vector area of one polygon.
//
// Inputs:  pts  (n, 3) row-major corner coordinates, in polygon order
//          n    number of corners
// Output:  out  (3,) 0.5 * sum over i of cross(p_i, p_(i+1) mod n), the
//               cross products added in order, about the coordinate origin;
//               exactly zero for n < 3
#pragma once

#include <cstddef>

namespace vx::volume_mesh {

void polygon_area_vector(const double* pts, std::size_t n, double out[3]);

// Callee seen by the orientation code: the area vector of one gathered
// polygon. The binding layer supplies the module function of that name.
class AreaVectorFn {
 public:
  virtual ~AreaVectorFn() = default;
  virtual void area_vector(const double* pts, std::size_t n, double out[3]) = 0;
};

// Direct native callee.
class NativeAreaVector final : public AreaVectorFn {
 public:
  void area_vector(const double* pts, std::size_t n, double out[3]) override { polygon_area_vector(pts, n, out); }
};

}  // namespace vx::volume_mesh
