#include "section_bounds.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "common/errors.h"

namespace vx::wing_fea_mesh {
namespace {

// Ascending with NaN after every number: a strict weak order, as NumPy sorts.
inline bool nan_last_less(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

}  // namespace

std::pair<double, double> section_bounds(const double* points, std::size_t n, std::ptrdiff_t row_stride,
                                         std::ptrdiff_t col_stride, double target_y, double span, int column) {
  auto at = [&](std::size_t i, int c) { return points[static_cast<std::ptrdiff_t>(i) * row_stride + c * col_stride]; };

  std::vector<double> abs_dy(n);
  for (std::size_t i = 0; i < n; ++i) abs_dy[i] = std::fabs(at(i, 1) - target_y);
  auto count_within = [&](double band) {
    std::size_t k = 0;
    for (double d : abs_dy) k += d <= band;
    return k;
  };

  const double s = 0.01 * span;
  double band = 1e-6 > s ? 1e-6 : s;
  std::size_t kept = count_within(band);
  const double limit = 0.25 * (1.0 > span ? 1.0 : span);
  while (kept < 8 && band < limit) {
    band = 2.0 * band;
    kept = count_within(band);
  }

  std::vector<std::size_t> rows;
  if (kept >= 2) {
    rows.reserve(kept);
    for (std::size_t i = 0; i < n; ++i)
      if (abs_dy[i] <= band) rows.push_back(i);
  } else {
    // The min(32, n) points nearest in y; ties at the cut-off in any order.
    const std::size_t k = std::min<std::size_t>(32, std::max<std::size_t>(8, n));
    rows.resize(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    const std::size_t take = std::min(k, n);
    auto less = [&](std::size_t a, std::size_t b) { return nan_last_less(abs_dy[a], abs_dy[b]); };
    if (take < n) std::nth_element(rows.begin(), rows.begin() + take, rows.end(), less);
    rows.resize(take);
  }
  if (rows.empty()) value_error("zero-size array to reduction operation minimum which has no identity");

  // NumPy's minimum and maximum propagate NaN.
  double lo = at(rows[0], column), hi = lo;
  for (std::size_t r : rows) {
    const double v = at(r, column);
    if (std::isnan(v)) return {v, v};
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (std::isnan(lo)) return {lo, lo};
  return {lo, hi};
}

}  // namespace vx::wing_fea_mesh
