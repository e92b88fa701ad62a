// Skin hit clusters of a vertical line over a whole triangle surface, one
// triangle at a time.
//
// triangle_line_hits
// Inputs:  tri            (m, 3, 3) row-major float64 triangles
//          m              number of triangles
//          x_line, y_line the vertical line
// Output:  z_hits         height of every pierced triangle in triangle order
//                         (vertical_line_triangle_intersection, z_tol 1e-10)
//
// cluster_hit_points
// Inputs:  x_line, y_line  the line (every hit's x and y)
//          z_hits          hit heights in triangle order (sorted in place)
// Output:  points          (k, 3) row-major coordinate-wise mean of each hit
//                          cluster, ascending in z, each coordinate summed in
//                          sorted order then divided by the cluster size; no
//                          rows with fewer than two hits
#pragma once

#include <cstddef>
#include <vector>

namespace vx::wf {

void triangle_line_hits(const double* tri, std::size_t m, double x_line, double y_line, std::vector<double>& z_hits);

void cluster_hit_points(double x_line, double y_line, std::vector<double>& z_hits, std::vector<double>& points);

}  // namespace vx::wf
