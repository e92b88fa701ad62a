// Tecplot ASCII data of the wingbox shell mesh: one finite-element zone of
// quadrilaterals in point packing.
//
//   tecplot_dat_text(mesh, stop) -> the file text
//     mesh   node positions and quadrilaterals (shell_quads.h)
//     stop   called every few megabytes of text; throws to stop
//   Lines: the title, the variables X, Y, Z, the zone header with the node
//   and element counts, one "x y z" line per node (".12g") and one line of
//   four node ids per quadrilateral, families in order; every line ends
//   with "\n". IndexError when a quadrilateral corner names no node.
//
//   tecplot_dat_size_bound(nodes, elements): an upper bound of the text's
//   length in bytes (counts as doubles: any count); the writer reserves it,
//   so that the text is never copied while it grows
#pragma once

#include <string>

#include "common/stop_check.h"
#include "formats/shell_quads.h"

namespace vx::formats {

std::string tecplot_dat_text(const ShellQuads& mesh, StopCheck stop = never_stop);

double tecplot_dat_size_bound(double nodes, double elements);

}  // namespace vx::formats
