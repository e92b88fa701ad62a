// Weight of the smoothed normals as a function of the distance marched.
//
// Inputs:  march_distance, diffuse_start (the onset distance, also the ramp
//          length)
// Output:  0 up to diffuse_start, 1 from 2 * diffuse_start on, in between
//          (1 - exp(-6 t)) / (1 - exp(-6)) with
//          t = (march_distance - diffuse_start) / diffuse_start.
// NaN inputs give NaN; a NaN march_distance with diffuse_start 0 reaches the
// division and raises ZeroDivisionError "float division".
#pragma once

namespace vx::volume_mesh {

double diffusion_blend_weight(double march_distance, double diffuse_start);

}  // namespace vx::volume_mesh
