#include "attempt_ranking.h"

#include "growth_law.h"

namespace vx::volume_mesh {

bool attempt_outranks(double trial_min_volume, double trial_non_orth, double best_min_volume,
                      double best_non_orth) {
  bool trial_valid = trial_min_volume > 0.0;
  bool best_valid = best_min_volume > 0.0;
  if (trial_valid != best_valid) return trial_valid;
  if (trial_min_volume > best_min_volume) return true;
  return is_close(trial_min_volume, best_min_volume) && trial_non_orth < best_non_orth;
}

}  // namespace vx::volume_mesh
