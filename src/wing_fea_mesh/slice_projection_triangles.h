// Rows of a projection table that can hold the vertical lines of one span station.
//
// slice_projection_rows
// Inputs:  min_y, max_y, det  (n,) table columns
//          y_line             span station
//          bound_tol          widening of every y extent (may be negative)
//          det_tol            rows with |det| <= det_tol are dropped
// Output:  keep   ascending row indices with min_y - bound_tol <= y_line,
//                 max_y + bound_tol >= y_line and |det| > det_tol (any NaN
//                 drops the row)
//          stop       called between blocks of rows (common/stop_check.h)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/stop_check.h"

namespace vx::wing_fea_mesh {

void slice_projection_rows(const double* min_y, const double* max_y, const double* det, std::size_t n,
                           double y_line, double bound_tol, double det_tol, std::vector<std::int64_t>& keep,
                           StopCheck stop = never_stop);

// largest_station_cut: the most rows slice_projection_rows keeps for any of
// the span stations `stations` (NaN stations keep none), in one pass over
// the table, so that the memory of the station cuts is known before the
// first of them is made.
std::size_t largest_station_cut(const double* min_y, const double* max_y, const double* det, std::size_t n,
                                const std::vector<double>& stations, double bound_tol, double det_tol,
                                StopCheck stop = never_stop);

}  // namespace vx::wing_fea_mesh
