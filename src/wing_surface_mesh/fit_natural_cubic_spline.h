// Second derivatives of the interpolating natural cubic spline.
//
// Inputs:
//   param   (n)        knots, n >= 2, strictly increasing
//   values  (n_values) knot values; entries 0 .. n-1 are read, none when n is 2
// Output:
//   second  (n)        the spline's second derivative at every knot; zero at
//                      both end knots (natural end conditions)
//
// The system is the dense one of the natural spline (end rows of the
// identity, interior rows h[i-1], 2 (h[i-1] + h[i]), h[i] with right-hand
// side 6 (slope[i] - slope[i-1])), solved by Gaussian elimination with
// partial pivoting. The matrix is tridiagonal and stays within two
// superdiagonals under row interchanges, so the elimination runs on the
// bands alone: the same pivots and operations as on the full matrix, in
// linear time and memory.
//
// Throws vx::Error (ValueError): "Need at least two spline knots." for
// n < 2, "Spline parameter must be strictly increasing." for a difference
// <= 0 (a NaN difference passes), and for `values` shorter than `param`
// when they are read.
#pragma once

#include <cstddef>

namespace vx::wing_surface_mesh {

void fit_natural_cubic_spline(const double* param, std::size_t n, const double* values, std::size_t n_values,
                              double* second);

}  // namespace vx::wing_surface_mesh
