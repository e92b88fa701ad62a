#include "evaluate_natural_cubic_spline.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.h"

namespace vx::wing_surface_mesh {
namespace {

void check_length(const char* name, std::size_t got, std::size_t n) {
  if (got < n) {
    vx::value_error(std::string(name) + " must hold one entry per knot: " + std::to_string(n) + " knots, " +
                    std::to_string(got) + " entries in " + name);
  }
}

}  // namespace

void evaluate_natural_cubic_spline(const double* param, std::size_t n, const double* values, std::size_t n_values,
                                   const double* second, std::size_t n_second, const double* query, std::size_t m,
                                   double* out) {
  if (n < 2) vx::value_error("param must hold at least two spline knots, got " + std::to_string(n));
  check_length("values", n_values, n);
  check_length("second", n_second, n);

  const double* const end = param + n;
  const std::size_t last = n - 2;
  std::size_t i = 0;  // interval of the previous query: sorted queries mostly stay in it or the next
  for (std::size_t k = 0; k < m; ++k) {
    const double t = query[k];
    if (!(param[i] <= t && t < param[i + 1])) {
      if (i + 2 < n && param[i + 1] <= t && t < param[i + 2]) {
        ++i;
      } else {
        const std::size_t right = static_cast<std::size_t>(std::upper_bound(param, end, t) - param);
        i = right == 0 ? 0 : std::min(right - 1, last);
      }
    }
    const double left = param[i];
    const double rightk = param[i + 1];
    const double span = rightk - left;
    const double a = (rightk - t) / span;
    const double b = (t - left) / span;
    const double linear = a * values[i] + b * values[i + 1];
    const double curvature = (std::pow(a, 3.0) - a) * second[i] + (std::pow(b, 3.0) - b) * second[i + 1];
    out[k] = linear + (curvature * std::pow(span, 2.0)) / 6.0;
  }
}

}  // namespace vx::wing_surface_mesh
