// extrude_volume_mesh: the volume chain's entry.
#pragma once

#include "volume_mesh/volume_defaults.h"
#include "vorlix_mesh/function.h"

namespace vx::py {

extern const FuncDef def_extrude_volume_mesh;

// The eighteen controls of a run in parameter order, with their defaults
// (none annotated, all of any kind). The command line's options follow this
// list one by one and take their defaults from it.
inline constexpr Param extrude_volume_mesh_params[] = {
    {.name = "input", .default_value = Default::of(vm::volume_defaults::input)},
    {.name = "out_dir", .default_value = Default::of(vm::volume_defaults::out_dir)},
    {.name = "collapsed_edge_poly_count", .default_value = Default::of(vm::volume_defaults::collapsed_edge_poly_count)},
    {.name = "L", .default_value = Default::none()},
    {.name = "d0", .default_value = Default::none()},
    {.name = "y_plus", .default_value = Default::none()},
    {.name = "mach_number", .default_value = Default::none()},
    {.name = "reynolds_number", .default_value = Default::none()},
    {.name = "ref_chord", .default_value = Default::of(vm::volume_defaults::ref_chord)},
    {.name = "N", .default_value = Default::of(vm::volume_defaults::N)},
    {.name = "hyperbolic_sweeps", .default_value = Default::of(vm::volume_defaults::hyperbolic_sweeps)},
    {.name = "neighbor_rings", .default_value = Default::of(vm::volume_defaults::neighbor_rings)},
    {.name = "diffuse_start", .default_value = Default::none()},
    {.name = "non_orth_tol", .default_value = Default::of(vm::volume_defaults::non_orth_tol)},
    {.name = "sym_axis", .default_value = Default::of(vm::volume_defaults::sym_axis)},
    {.name = "sym_decay", .default_value = Default::none()},
    {.name = "mesh_2d", .default_value = Default::of(vm::volume_defaults::mesh_2d)},
    {.name = "quiet", .default_value = Default::of(vm::volume_defaults::quiet)},
};

}  // namespace vx::py
