// Explicit smoothing of node normals over a neighbour stencil.
//
// Inputs:
//   node_normals       (n, 3) float64 normals
//   stencil            neighbour table: row i (i < n) lists the stencil of
//                      node i; at least n + 1 offsets, ids in 0 .. n-1; an
//                      empty or reversed range means no neighbours
//   node_area_support  n weights; a node weighs its support when it appears
//                      in another node's stencil
//   n_sweeps           number of sweeps
//   relaxation         weight of the neighbour average (capped at 1)
// Output:
//   new (n, 3) normals after n_sweeps Jacobi sweeps; a copy of node_normals
//   when n_sweeps <= 0 or relaxation <= 0.
// Each sweep, for every node with neighbours: s = sum(w_nb * p_nb) / sum(w_nb)
// (the plain mean of the p_nb when the weights sum to <= 1e-14), then
// r * s + (1 - r) * p, all read from the previous sweep only; then every row
// of length > 1e-14 is normalised and every other row reset to the previous
// sweep's value. Sums run in stencil order, starting at 0.0.
// Raises: ValueError for too few offsets or a support of another length,
// IndexError for a range or id outside the limits above.
#pragma once

#include <span>

#include "front_types.h"

namespace vx::volume_mesh {

Vec3Array smooth_node_normals_explicit(Vec3View node_normals, const NeighborStencil& stencil,
                                       std::span<const double> node_area_support, std::int32_t n_sweeps,
                                       double relaxation);

// The same on an int64 offsets/indices pair (the host's packed stencil).
Vec3Array smooth_node_normals_explicit(Vec3View node_normals, PackedView stencil,
                                       std::span<const double> node_area_support, std::int32_t n_sweeps,
                                       double relaxation);

}  // namespace vx::volume_mesh
