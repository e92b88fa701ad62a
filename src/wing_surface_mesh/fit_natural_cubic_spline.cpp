#include "fit_natural_cubic_spline.h"

#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"

namespace vx::wing_surface_mesh {

void fit_natural_cubic_spline(const double* param, std::size_t n, const double* values, std::size_t n_values,
                              double* second) {
  if (n < 2) vx::value_error("Need at least two spline knots.");
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (param[k + 1] - param[k] <= 0.0) vx::value_error("Spline parameter must be strictly increasing.");
  }
  if (n == 2) {
    second[0] = 0.0;
    second[1] = 0.0;
    return;
  }
  if (n_values < n) {
    vx::value_error("values must hold one entry per knot: " + std::to_string(n) + " knots, " +
                    std::to_string(n_values) + " values");
  }

  // Bands of the system: sub[i] is entry (i+1, i), diag[i] entry (i, i),
  // sup[i] entry (i, i+1); sup2[i], entry (i, i+2), fills in when rows i
  // and i+1 are interchanged. `x` holds the right-hand side, then the
  // solution.
  std::vector<double> sub(n - 1), diag(n), sup(n - 1), sup2(n > 2 ? n - 2 : 0, 0.0);
  double* x = second;
  diag[0] = 1.0;
  sup[0] = 0.0;
  x[0] = 0.0;
  for (std::size_t idx = 1; idx + 1 < n; ++idx) {
    const double h0 = param[idx] - param[idx - 1];
    const double h1 = param[idx + 1] - param[idx];
    sub[idx - 1] = h0;
    diag[idx] = 2.0 * (h0 + h1);
    sup[idx] = h1;
    const double slope1 = (values[idx + 1] - values[idx]) / h1;
    const double slope0 = (values[idx] - values[idx - 1]) / h0;
    x[idx] = 6.0 * (slope1 - slope0);
  }
  sub[n - 2] = 0.0;
  diag[n - 1] = 1.0;
  x[n - 1] = 0.0;

  // Elimination: column i has non-zeros only in rows i and i + 1; the
  // larger one in magnitude is the pivot (row i on a tie).
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (std::fabs(diag[i]) >= std::fabs(sub[i])) {
      if (diag[i] == 0.0) vx::value_error("Singular matrix");
      const double fact = sub[i] / diag[i];
      diag[i + 1] = diag[i + 1] - fact * sup[i];
      x[i + 1] = x[i + 1] - fact * x[i];
    } else {
      const double fact = diag[i] / sub[i];
      diag[i] = sub[i];
      const double below_diag = diag[i + 1];
      diag[i + 1] = sup[i] - fact * below_diag;
      if (i + 2 < n) {
        sup2[i] = sup[i + 1];
        sup[i + 1] = -fact * sup2[i];
      }
      sup[i] = below_diag;
      const double xi = x[i];
      x[i] = x[i + 1];
      x[i + 1] = xi - fact * x[i + 1];
    }
  }
  if (diag[n - 1] == 0.0) vx::value_error("Singular matrix");

  // Back substitution on the upper triangle (three bands).
  x[n - 1] = x[n - 1] / diag[n - 1];
  x[n - 2] = (x[n - 2] - sup[n - 2] * x[n - 1]) / diag[n - 2];
  for (std::size_t i = n - 2; i-- > 0;) {
    x[i] = (x[i] - sup[i] * x[i + 1] - sup2[i] * x[i + 2]) / diag[i];
  }
}

}  // namespace vx::wing_surface_mesh
