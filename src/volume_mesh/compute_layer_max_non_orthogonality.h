// Worst non-orthogonality angle of a layer band, in degrees.
//
// Inputs:
//   lower, upper        (N, 3) float64 band bottom and top points
//   current_centers     (F, 3) cell centres of this band
//   internal_edge_pairs (E, 4) rows [a, b, f0, f1]: the side face
//                       L[a] L[b] U[b] U[a] between cells f0 and f1
//   faces               packed face table (at least F + 1 offsets when
//                       previous_centers is given)
//   previous_centers    (>= F, 3) cell centres of the band below, or nullptr
// Output:
//   the largest angle (0 .. 90) between an area vector s and a centre step
//   d: per edge pair, s the side face's area vector (split along L[a]-U[b])
//   and d = C[f1] - C[f0]; per cell, when previous_centers is given, s the
//   area vector of the face on `upper` fanned from its first node and
//   d = C[f] - P[f]. A term counts only when |s| > 1e-14 and |d| > 1e-14;
//   0.0 when none counts.
// Raises: ValueError for too few offsets or previous centres, IndexError
// for an id outside the point or centre arrays or a face range outside the
// table.
#pragma once

#include "front_types.h"

namespace vx::volume_mesh {

double compute_layer_max_non_orthogonality(Vec3View lower, Vec3View upper, Vec3View current_centers,
                                           EdgePairsView internal_edge_pairs, PackedView faces,
                                           const Vec3View* previous_centers);

// The largest angle with where it is: the centre of the face of its first
// term in the kernel's order (a side face's four corners averaged; an
// interface face's points on `upper` averaged). `found` is false (angle 0)
// when no term counts. Serial; the angle equals the kernel's.
struct WorstNonOrthogonality {
  double angle = 0.0;
  double where[3] = {0.0, 0.0, 0.0};
  bool found = false;
};
WorstNonOrthogonality worst_non_orthogonality(Vec3View lower, Vec3View upper, Vec3View current_centers,
                                              EdgePairsView internal_edge_pairs, PackedView faces,
                                              const Vec3View* previous_centers);

// Checks that the interface terms can run with `previous_centers` (called
// by the kernel before them; exposed so that a binding can run it at the
// same point of its own checks).
void check_non_orthogonality_interfaces(Vec3View current_centers, PackedView faces, Vec3View previous_centers);

}  // namespace vx::volume_mesh
