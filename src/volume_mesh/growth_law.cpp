#include "growth_law.h"

#include <cmath>

#include "common/errors.h"

namespace vx::volume_mesh {

bool is_close(double a, double b, double rel, double abs) {
  if (a == b) return true;
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  return std::fabs(a - b) <= abs + rel * std::fabs(b);
}

double python_pow(double x, double y) {
  // The host's special cases that libm would also get right are left to
  // pow(); only the overflow report differs from C.
  if (y == 0.0) return 1.0;
  if (std::isnan(x)) return x;
  if (std::isnan(y)) return x == 1.0 ? 1.0 : y;
  double r = std::pow(x, y);
  if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) {
    vx::overflow_error("(34, 'Numerical result out of range')");
  }
  return r;
}

void check_march_reals(double non_orth_tol, double d0, double total_distance) {
  if (non_orth_tol <= 0.0) vx::value_error("non_orth_tol must be > 0");
  if (d0 <= 0.0) vx::value_error("First extrusion step must be > 0");
  if (total_distance <= 0.0) vx::value_error("Total march distance L must be > 0");
  if (d0 > total_distance) vx::value_error("Total march distance L must be >= d0");
}

namespace {

// Sum of the N step factors 1, r, ..., r^(N-1); exactly N in the band
// around 1 where the closed form loses its digits.
double series_sum(double r, double n) {
  if (is_close(r, 1.0)) return n;
  double p = python_pow(r, n);
  double num = 1.0 - p;
  double den = 1.0 - r;
  return num / den;
}

}  // namespace

double solve_growth_ratio(double n, double total_distance, double d0) {
  if (n == 1.0) {
    if (!is_close(total_distance, d0, 1e-10, 1e-14)) vx::value_error("For N=1, L must equal d0");
    return 1.0;
  }
  double target = total_distance / d0;
  double uniform = n;
  if (is_close(target, uniform, 1e-12, 1e-14)) return 1.0;
  double lo, hi;
  if (target > uniform) {
    lo = 1.0;
    hi = 2.0;
    while (series_sum(hi, n) < target) {
      hi = hi * 2.0;
      if (hi > 1.0e12) vx::value_error("Failed to bracket r for given d0, L, N");
    }
  } else {
    lo = 1.0e-14;
    hi = 1.0;
    if (target < series_sum(lo, n)) {
      vx::value_error("L is too small for positive constant-r growth with this d0 and N");
    }
  }
  for (int it = 0; it < 120; ++it) {
    double mid = 0.5 * (lo + hi);
    double val = series_sum(mid, n);
    if (val < target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return 0.5 * (lo + hi);
}

double layer_step(double first_step, double ratio, std::int64_t layer) {
  double p = python_pow(ratio, static_cast<double>(layer - 1));
  return first_step * p;
}

}  // namespace vx::volume_mesh
