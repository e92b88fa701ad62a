#include "diffusion_blend_weight.h"

#include <cmath>

#include "common/errors.h"

namespace vx::volume_mesh {

double diffusion_blend_weight(double march_distance, double diffuse_start) {
  const double diffuse_ramp_length = diffuse_start;
  if (march_distance <= diffuse_start) return 0.0;
  if (march_distance >= diffuse_start + diffuse_ramp_length) return 1.0;
  if (diffuse_ramp_length == 0.0) vx::zero_division_error("float division");
  const double t = (march_distance - diffuse_start) / diffuse_ramp_length;
  const double sharpness = 6.0;
  const double numerator = 1.0 - std::exp(-sharpness * t);
  const double denominator = 1.0 - std::exp(-sharpness);
  return numerator / denominator;
}

}  // namespace vx::volume_mesh
