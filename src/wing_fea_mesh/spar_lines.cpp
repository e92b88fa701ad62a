#include "wing_fea_mesh/spar_lines.h"

namespace vx::wing_fea_mesh {

SparLines spar_lines(double root_le_x, double root_chord, double tip_le_x, double tip_chord, double chord_start,
                     double chord_end) {
  return {root_le_x + chord_start * root_chord, root_le_x + chord_end * root_chord, tip_le_x + chord_start * tip_chord,
          tip_le_x + chord_end * tip_chord};
}

}  // namespace vx::wing_fea_mesh
