// Wing surface grid budget: spanwise, tip-cap and chordwise cell counts for a
// target number of surface cells.
//
// The base grid is 40 span, 5 tip and 60 chord cells, (40 + 5) * 60 = 2700
// surface cells; all three counts scale with s = ratio^0.5 so that
// (span + tip) * chord stays close to the target. s is taken with pow, not
// sqrt: the two differ in the last bit for some counts, which can move a
// count that lies at an exact half. Counts round half to even, at least 1.
//
// Inputs:  ratio  target cells / 2700 (double, formed by the caller)
// Output:  SpanTipChord {span_grid, tip_grid, chord_grid}, whole-number
//          doubles >= 1 (the host turns them into integers)
// Raises:  TypeError "type complex doesn't define __round__ method" for a
//          negative ratio (its square root is not real)
#pragma once

namespace vx::wing_surface_mesh {

constexpr double kWingBaseCells = 2700.0;

struct SpanTipChord {
  double span_grid;
  double tip_grid;
  double chord_grid;
};

SpanTipChord surf_mesh_cells_to_grid(double ratio);

}  // namespace vx::wing_surface_mesh
