#include "wing_fea_mesh/structural_tip_y.h"

#include <algorithm>

namespace vx::wing_fea_mesh {

double structural_tip_y(double y_root, double wingbox_span, double full_span) {
  const double spanned = y_root + wingbox_span * full_span;
  if (spanned > y_root) return spanned;
  const double floor = y_root + 1e-6 * std::max(full_span, 1.0);
  return floor > spanned ? floor : spanned;
}

}  // namespace vx::wing_fea_mesh
