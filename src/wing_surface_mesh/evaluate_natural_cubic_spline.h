// Values of a natural cubic spline at query parameters.
//
// Inputs:
//   param   (n)         knots, n >= 2, increasing
//   values  (n_values)  knot values, n_values >= n (further entries unused)
//   second  (n_second)  second derivatives from fit_natural_cubic_spline,
//                       n_second >= n (further entries unused)
//   query   (m)         parameter values, any order
// Output:
//   out     (m)         spline value at every query
//
// Each query t uses interval i = (number of knots <= t) - 1, clipped to
// 0 .. n-2, so a knot belongs to the interval that starts there and the end
// intervals' cubics continue beyond the end knots. With a = (param[i+1] - t)
// / span and b = (t - param[i]) / span the value is
//   a values[i] + b values[i+1] + ((a^3 - a) second[i] + (b^3 - b) second[i+1]) span^2 / 6
// with the powers taken as pow(x, 3) and pow(span, 2).
//
// Throws vx::Error (ValueError) naming the array when `param` has fewer
// than two knots or `values` / `second` fewer entries than `param`; nothing
// is read before these checks.
#pragma once

#include <cstddef>

namespace vx::wing_surface_mesh {

void evaluate_natural_cubic_spline(const double* param, std::size_t n, const double* values, std::size_t n_values,
                                   const double* second, std::size_t n_second, const double* query, std::size_t m,
                                   double* out);

}  // namespace vx::wing_surface_mesh
