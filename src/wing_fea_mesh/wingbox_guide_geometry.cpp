#include "wingbox_guide_geometry.h"

#include <algorithm>

namespace vx::wf {
namespace {

double blend(double t, double a, double b) { return (1.0 - t) * a + t * b; }

}  // namespace

double structural_tip_y(double y_root, double wingbox_span, double full_span) {
  double y_tip = y_root + wingbox_span * full_span;
  if (y_tip <= y_root) {
    const double floor = y_root + 1e-6 * std::max(full_span, 1.0);
    const double spanned = y_root + wingbox_span * full_span;
    y_tip = floor > spanned ? floor : spanned;
  }
  return y_tip;
}

SparLines spar_lines(double root_le_x, double root_chord, double tip_le_x, double tip_chord, double chord_start,
                     double chord_end) {
  return {root_le_x + chord_start * root_chord, root_le_x + chord_end * root_chord, tip_le_x + chord_start * tip_chord,
          tip_le_x + chord_end * tip_chord};
}

std::pair<double, double> station_spar_x(const SparLines& s, double y, double y_root, double y_tip,
                                         double structural_span, double break_y, bool has_break) {
  if (!has_break) {
    const double eta = (y - y_root) / std::max(structural_span, 1e-12);
    return {blend(eta, s.root_front, s.tip_front), blend(eta, s.root_rear, s.tip_rear)};
  }
  if (y <= break_y) return {s.root_front, s.root_rear};
  const double eta = (y - break_y) / std::max(y_tip - break_y, 1e-12);
  return {blend(eta, s.root_front, s.tip_front), blend(eta, s.root_rear, s.tip_rear)};
}

double guide_x(double x_front, double x_rear, std::int64_t j, std::int64_t C) {
  const double eta = static_cast<double>(j) / static_cast<double>(std::max<std::int64_t>(C - 1, 1));
  return blend(eta, x_front, x_rear);
}

}  // namespace vx::wf
