// Hit clusters along a vertical line and the choice of the two skin layers.
//
// cluster_gap_tolerance
// Inputs:  first_z, last_z  lowest and highest sorted hit height
// Output:  max(1e-6, 1e-4 * max(|last_z - first_z|, 1.0)), each max keeping
//          its first argument unless the second is greater (so a NaN range
//          gives 1e-6)
//
// cluster_hit_heights
// Inputs:  z      hit heights, in hit order; sorted ascending in place
//                 (stable, NaN last)
// Output:  starts cluster start positions into the sorted z, plus z.size()
//                 at the end (just {0} for no hits); a cluster breaks
//                 where a gap exceeds the tolerance of cluster_gap_tolerance
//
// select_skin_layers
// Inputs:  h            (n,) cluster heights, ascending, n >= 1
//          lower_hint,
//          upper_hint   nullptr when absent; else the cluster nearest the
//                       hint is picked (first minimum wins)
// Output:  (lower, upper) cluster indices: equal picks reset to (0, n - 1),
//          crossed picks swapped; with n == 1 both are 0 (no pair)
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace vx::wing_fea_mesh {

double cluster_gap_tolerance(double first_z, double last_z);

void cluster_hit_heights(std::vector<double>& z, std::vector<std::size_t>& starts);

std::pair<std::size_t, std::size_t> select_skin_layers(const double* h, std::size_t n, const double* lower_hint,
                                                       const double* upper_hint);

}  // namespace vx::wing_fea_mesh
