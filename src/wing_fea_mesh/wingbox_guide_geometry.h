// Spar lines and chordwise guide points of the wingbox.
//
//   structural_tip_y(y_root, wingbox_span, full_span) -> y_tip
//     y_root + wingbox_span * full_span, floored to y_root + 1e-6 *
//     max(full_span, 1) when the product is lost against y_root
//
//   SparLines: x of the front and rear spar at the root and at the tip
//     spar_lines(root_le_x, root_chord, tip_le_x, tip_chord, start, end)
//     (leading-edge x plus fraction times chord)
//
//   station_spar_x(lines, y, y_root, y_tip, structural_span, break_y,
//                  has_break) -> {x_front, x_rear} at span position y:
//     without a break, blended root to tip over the structural span; with
//     one, the root positions up to the break and blended from the root
//     positions at the break to the tip positions at y_tip outboard of it
//
//   guide_x(x_front, x_rear, j, C) -> x of chordwise guide point j of C
#pragma once

#include <cstdint>
#include <utility>

namespace vx::wf {

double structural_tip_y(double y_root, double wingbox_span, double full_span);

struct SparLines {
  double root_front, root_rear, tip_front, tip_rear;
};

SparLines spar_lines(double root_le_x, double root_chord, double tip_le_x, double tip_chord, double chord_start,
                     double chord_end);

std::pair<double, double> station_spar_x(const SparLines& s, double y, double y_root, double y_tip,
                                         double structural_span, double break_y, bool has_break);

double guide_x(double x_front, double x_rear, std::int64_t j, std::int64_t C);

}  // namespace vx::wf
