// Structural tip of the wingbox.
//
//   structural_tip_y(y_root, wingbox_span, full_span) -> y_tip
//     y_root + wingbox_span * full_span; when that sum is lost against
//     y_root (rounding or underflow), the larger of it and
//     y_root + 1e-6 * max(full_span, 1)
#pragma once

namespace vx::wing_fea_mesh {

double structural_tip_y(double y_root, double wingbox_span, double full_span);

}  // namespace vx::wing_fea_mesh
