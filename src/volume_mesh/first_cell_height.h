// First-cell height estimate.
//
// d0 = ((y_plus * nu) / u_tau * 2) / (2 * mach + 1) with nu = chord * u / Re,
// u = 340 * mach, cf = 0.026 / Re^(1/7) and u_tau = u * (cf / 2)^0.5, all in
// complex double arithmetic (C library cpow, Smith division without scaling,
// C Annex G recovery of NaN results), so that a negative Reynolds number or
// a NaN gives a complex result instead of an error.
//
// Inputs:  y_plus, mach, reynolds, chord (doubles)
// Output:  FirstCellHeight {re, im, is_complex}
// Raises:  ZeroDivisionError "float division" for Re == 0, a zero power,
//          a zero friction velocity or 2 * mach + 1 == 0.
#pragma once

namespace vx::volume_mesh {

struct FirstCellHeight {
  double re = 0.0;
  double im = 0.0;
  bool is_complex = false;  // imaginary part nonzero or NaN
};

FirstCellHeight compute_d0(double y_plus, double mach, double reynolds, double chord);

}  // namespace vx::volume_mesh
