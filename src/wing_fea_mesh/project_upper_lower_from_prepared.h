// Upper and lower skin heights under one guide point from a projection table.
//
// Inputs:  table       prepared or station-cut projection table
//          x_line, y_line  the vertical line
//          bound_tol   widening of every row's x extent (candidate filter)
//          stop        called between blocks of rows (common/stop_check.h)
// Output:  cluster_z   mean height of every hit cluster, ascending; fewer
//                      than two clusters means no skin pair. Hits use the
//                      stored det as given: u = (rx acy - ry acx) / det,
//                      v = (abx ry - aby rx) / det (one reciprocal),
//                      w = (1 - u) - v, all >= -1e-8;
//                      z = (w p0z + u p1z) + v p2z
// The skin pair itself is chosen by select_skin_layers (skin_layers.h).
#pragma once

#include <vector>

#include "common/stop_check.h"
#include "projection_table.h"

namespace vx::wing_fea_mesh {

void prepared_cluster_heights(const ProjectionTableView& table, double x_line, double y_line, double bound_tol,
                              std::vector<double>& cluster_z, StopCheck stop = never_stop);

}  // namespace vx::wing_fea_mesh
