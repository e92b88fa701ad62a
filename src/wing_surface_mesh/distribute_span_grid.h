// Split a spanwise cell count over the wing's span segments in proportion to
// their spans.
//
// total = spans summed left to right from 0; each segment gets
// max(1, round(span_grid * span / total)) (half to even), and the last one
// then absorbs the rounding difference: last = max(1, last + span_grid -
// sum of the counts), so the counts sum to span_grid unless the others
// already leave less than 1 for the last.
//
// Inputs:  span_grid     whole-number count (double, exact)
//          spans         S segment spans, root segment first
//          int_division  true when every span is an integer: a zero total is
//                        then the integer "division by zero", otherwise
//                        "float division by zero"
// Output:  S whole-number doubles, one per segment
// Raises:  IndexError "list index out of range" for S == 0;
//          ZeroDivisionError for a zero total; ValueError / OverflowError
//          for a NaN / infinite share (an infinite span)
#pragma once

#include <span>
#include <vector>

namespace vx::wing_surface_mesh {

std::vector<double> distribute_span_grid(double span_grid, std::span<const double> spans, bool int_division);

}  // namespace vx::wing_surface_mesh
