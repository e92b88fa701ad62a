// Directional element counts from one requested total.
//
// Inputs:  n_ribs, n_spars, total_elements_target  32-bit counts (untested)
// Output:  ElementDistribution: the baseline 20 x 50 x 3 scaled by the cube
//          root of target / 3000 (a principal complex power, exp(c ln x)),
//          each total rounded half to even and floored (1, 1, 3), the
//          per-bay counts and the web element estimate in exact 128-bit
//          integer arithmetic
// Errors:  TypeError "type complex doesn't define __round__ method" for a
//          negative target (its cube root is not real)
#pragma once

#include <cstdint>

namespace vx::wing_fea_mesh {

struct ElementDistribution {
  std::int64_t elements_per_rib = 0;
  std::int64_t elements_per_spar = 0;
  std::int64_t elements_vertical = 0;
  std::int64_t total_chordwise = 0;
  std::int64_t total_spanwise = 0;
  std::int64_t total_vertical = 0;
  __int128 estimated_total_elements = 0;
};

ElementDistribution resolve_element_distribution(std::int32_t n_ribs, std::int32_t n_spars,
                                                 std::int32_t total_elements_target);

}  // namespace vx::wing_fea_mesh
