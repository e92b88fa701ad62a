// Front and rear spar lines of the wingbox at the root and at the tip.
//
//   spar_lines(root_le_x, root_chord, tip_le_x, tip_chord, start, end)
//     -> x of each spar line: leading-edge x plus chord fraction (start for
//        the front spar, end for the rear spar) times chord
//
//   blend(t, a, b) = (1 - t) * a + t * b, two products and their sum (the
//   form every spanwise and chordwise interpolation of the wingbox uses)
#pragma once

namespace vx::wing_fea_mesh {

struct SparLines {
  double root_front, root_rear, tip_front, tip_rear;
};

SparLines spar_lines(double root_le_x, double root_chord, double tip_le_x, double tip_chord, double chord_start,
                     double chord_end);

inline double blend(double t, double a, double b) { return (1.0 - t) * a + t * b; }

}  // namespace vx::wing_fea_mesh
