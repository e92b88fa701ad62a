#include "validate_wingbox_inputs.h"

#include "common/errors.h"

namespace vx::wing_fea_mesh {

void check_wingbox_counts(std::int32_t n_ribs, std::int32_t n_spars, std::int32_t total_elements_target) {
  if (n_ribs < 2) value_error("`n_ribs` must be at least 2.");
  if (n_spars < 2) value_error("`n_spars` must be at least 2.");
  if (total_elements_target < 1) value_error("`total_elements_target` must be at least 1.");
}

void check_wingbox_fractions(double wingbox_span, double wing_break, double wingbox_chord_start,
                             double wingbox_chord_end) {
  // Written as "unless (in range)" so that a NaN fails each test.
  if (!(0.0 < wingbox_span && wingbox_span <= 1.0)) value_error("`wingbox_span` must lie in (0, 1].");
  if (wing_break != -1.0 && !(0.0 < wing_break && wing_break < 1.0))
    value_error("`wing_break` must be `-1` to disable it or lie in (0, 1).");
  if (!(0.0 <= wingbox_chord_start && wingbox_chord_start <= 1.0))
    value_error("`wingbox_chord_start` must lie in [0, 1].");
  if (!(0.0 <= wingbox_chord_end && wingbox_chord_end <= 1.0)) value_error("`wingbox_chord_end` must lie in [0, 1].");
  if (wingbox_chord_start >= wingbox_chord_end)
    value_error("`wingbox_chord_start` must be smaller than `wingbox_chord_end`.");
}

}  // namespace vx::wing_fea_mesh
