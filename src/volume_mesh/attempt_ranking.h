// Ranking of the trial layers of one layer of the march.
//
// Inputs:
//   trial_min_volume, trial_non_orth  measurement of the new attempt
//   best_min_volume, best_non_orth    measurement of the held best attempt
// Output:
//   true when the new attempt replaces the held best.
//
// An attempt whose cells all have positive volume always outranks one that
// has a cell of zero, negative or NaN volume: otherwise the closeness rule
// could let an invalid attempt displace a valid one and fail the layer. Between
// attempts on the same side of zero, the larger minimum volume wins, and two
// close minimum volumes (relative 1e-5 of the held one, absolute 1e-8) are
// decided by the strictly smaller non-orthogonality. The empty record (no
// attempt yet) is the caller's own state: the first attempt always wins it.
#pragma once

namespace vx::volume_mesh {

bool attempt_outranks(double trial_min_volume, double trial_non_orth, double best_min_volume,
                      double best_non_orth);

}  // namespace vx::volume_mesh
