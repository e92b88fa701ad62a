// Envelope of one coordinate of the wing section near a span station.
//
// Inputs:  points      (n, >= column+1) corner points read through strides
//                      (in elements): row i column c at
//                      points[i * row_stride + c * col_stride]; y is column 1
//          target_y    span station
//          span        length scaling the band: first half-width
//                      max(1e-6, 0.01 span), doubled while fewer than 8
//                      points fall inside and the band is below
//                      0.25 max(1, span); with fewer than 2 points the
//                      min(32, n) points nearest in y decide (ties at the
//                      cut-off: the lower row)
//          column      0 for the x extent, 2 for the z extent
//          stop        called between blocks of points (common/stop_check.h)
// Output:  (min, max) of that column over the kept points, taken in row
//          order (NaN when a kept value is NaN)
// Errors:  ValueError "zero-size array to reduction operation minimum which
//          has no identity" for n == 0
// Memory:  a few hundred bytes beside the points, whatever n: the band is
//          chosen in one pass that counts the points of every band width
//          it may try, and the envelope is taken in a second pass.
#pragma once

#include <cstddef>
#include <utility>

#include "common/stop_check.h"

namespace vx::wing_fea_mesh {

std::pair<double, double> section_bounds(const double* points, std::size_t n, std::ptrdiff_t row_stride,
                                         std::ptrdiff_t col_stride, double target_y, double span, int column,
                                         StopCheck stop = never_stop);

}  // namespace vx::wing_fea_mesh
