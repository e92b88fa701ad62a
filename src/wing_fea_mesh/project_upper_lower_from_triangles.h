// Skin hit clusters of a vertical line over a whole triangle surface, one
// triangle at a time.
//
// triangle_line_hits
// Inputs:  tri            (m, 3, 3) row-major float64 triangles
//          m              number of triangles
//          x_line, y_line the vertical line
// Output:  hits           (k, 3) row-major [x_line, y_line, z] of every
//                         pierced triangle, in triangle order
//                         (vertical_line_triangle_intersection, z_tol 1e-10)
//          stop           called between blocks of triangles
//                         (common/stop_check.h)
//
// cluster_hit_points
// Inputs:  hits    (k, 3) row-major hit points in hit order
// Output:  points  (c, 3) row-major coordinate-wise mean of each hit
//                  cluster, ascending in z: hits stably sorted by z (NaN
//                  last), a new cluster where a gap is not <= the
//                  tolerance of cluster_gap_tolerance, each coordinate
//                  summed in sorted order then divided by the cluster size;
//                  empty for fewer than two hits
#pragma once

#include <cstddef>
#include <vector>

#include "common/stop_check.h"

namespace vx::wing_fea_mesh {

void triangle_line_hits(const double* tri, std::size_t m, double x_line, double y_line, std::vector<double>& hits,
                        StopCheck stop = never_stop);

void cluster_hit_points(const std::vector<double>& hits, std::vector<double>& points);

}  // namespace vx::wing_fea_mesh
