// Free-field Nastran bulk data of the wingbox shell mesh: executive and case
// control (SOL 101, SPC set 1), one MAT1, four PSHELL cards (rib webs, spar
// webs, top skin, bottom skin), one GRID card per node, one CQUAD4 card per
// quadrilateral (ids 1, 2, ... over the families in order) and one SPC card
// per clamped node.
//
//   nastran_bdf_text(mesh, thickness, root_node_ids, stop) -> the file text
//     mesh            node positions and quadrilaterals (shell_quads.h)
//     thickness       shell thickness of all four properties, ".6f"
//     root_node_ids   (r,) 1-based ids of the clamped nodes, in order
//     stop            called every few megabytes of text; throws to stop
//   Coordinates are written ".12f"; every line ends with "\n".
//   IndexError when a quadrilateral corner or a root id names no node.
//
//   nastran_bdf_size_bound(nodes, elements, roots, max_abs_coordinate)
//     an upper bound of the text's length in bytes for that many nodes,
//     quadrilaterals and clamped nodes, no finite coordinate larger than
//     max_abs_coordinate in magnitude (counts as doubles: any count); the
//     writer reserves it, so that the text is never copied while it grows
//
//   check_shell_thickness(thickness): ValueError naming `shell_thickness`
//   unless it is finite and at least 0 (zero is a valid PSHELL thickness;
//   Nastran readers refuse a negative one, and NaN or an infinity is no
//   thickness at all).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/stop_check.h"
#include "formats/shell_quads.h"

namespace vx::formats {

void check_shell_thickness(double thickness);

double nastran_bdf_size_bound(double nodes, double elements, double roots, double max_abs_coordinate);

std::string nastran_bdf_text(const ShellQuads& mesh, double thickness, std::span<const std::int64_t> root_node_ids,
                             StopCheck stop = never_stop);

}  // namespace vx::formats
