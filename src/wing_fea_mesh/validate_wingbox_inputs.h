// Range checks of the seven wingbox layout controls.
//
// The host-facing entry converts the counts to 32-bit integers and the chord
// fractions to doubles, then runs the checks in two stages, because the two
// span fractions are resolved by the host's float() between them (None
// standing for 0.95 and -1.0):
//
// check_wingbox_counts
// Inputs:  n_ribs, n_spars, total_elements_target  32-bit counts
// Errors:  ValueError "`n_ribs` must be at least 2.", then the same for
//          `n_spars`, then "`total_elements_target` must be at least 1."
//
// check_wingbox_fractions
// Inputs:  wingbox_span, wing_break  resolved span fractions
//          wingbox_chord_start, wingbox_chord_end  spar chord fractions
// Errors, first failure wins (a NaN fails every test it meets):
//          "`wingbox_span` must lie in (0, 1]."
//          "`wing_break` must be `-1` to disable it or lie in (0, 1)."
//          "`wingbox_chord_start` must lie in [0, 1]." (then `wingbox_chord_end`)
//          "`wingbox_chord_start` must be smaller than `wingbox_chord_end`."
#pragma once

#include <cstdint>

namespace vx::wing_fea_mesh {

void check_wingbox_counts(std::int32_t n_ribs, std::int32_t n_spars, std::int32_t total_elements_target);

void check_wingbox_fractions(double wingbox_span, double wing_break, double wingbox_chord_start,
                             double wingbox_chord_end);

}  // namespace vx::wing_fea_mesh
