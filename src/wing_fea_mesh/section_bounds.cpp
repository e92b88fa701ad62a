#include "section_bounds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "common/errors.h"

namespace vx::wing_fea_mesh {
namespace {

// Ascending with NaN after every number: a strict weak order, as NumPy sorts.
inline bool nan_last_less(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// The band half-widths the search may try, in order: the first, then
// doubled while below the limit (the last one is the first at or beyond
// it). The first is at least 1e-6 and the limit at most 25 times it once
// the span exceeds 1, so there are at most 19 (a NaN first width: one).
struct Bands {
  std::array<double, 24> width{};
  std::size_t n = 0;
};

Bands bands_for(double span) {
  Bands b;
  const double s = 0.01 * span;
  double band = 1e-6 > s ? 1e-6 : s;
  const double limit = 0.25 * (1.0 > span ? 1.0 : span);
  b.width[b.n++] = band;
  while (band < limit && b.n < b.width.size()) {
    band = 2.0 * band;
    b.width[b.n++] = band;
  }
  return b;
}

// Min and max of `column` over `rows` in the order given, NaN propagating
// as NumPy's minimum and maximum do.
template <class At>
std::pair<double, double> envelope(const std::vector<std::size_t>& rows, At at, int column) {
  double lo = at(rows[0], column), hi = lo;
  for (std::size_t r : rows) {
    const double v = at(r, column);
    if (std::isnan(v)) return {v, v};
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return {lo, hi};
}

}  // namespace

std::pair<double, double> section_bounds(const double* points, std::size_t n, std::ptrdiff_t row_stride,
                                         std::ptrdiff_t col_stride, double target_y, double span, int column,
                                         StopCheck stop) {
  auto at = [&](std::size_t i, int c) { return points[static_cast<std::ptrdiff_t>(i) * row_stride + c * col_stride]; };
  auto dy = [&](std::size_t i) { return std::fabs(at(i, 1) - target_y); };

  // One pass: how many points fall first within each band width (a NaN
  // distance within none).
  const Bands bands = bands_for(span);
  std::array<std::size_t, 24> first_within{};
  const double widest = bands.width[bands.n - 1];
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kStopBlock == 0) stop();
    const double d = dy(i);
    if (!(d <= widest)) continue;
    std::size_t k = 0;
    while (!(d <= bands.width[k])) ++k;
    ++first_within[k];
  }
  // The band widened while it holds fewer than 8 points and is below the
  // limit.
  std::size_t pick = 0, kept = first_within[0];
  while (kept < 8 && pick + 1 < bands.n) kept += first_within[++pick];

  if (kept >= 2) {
    const double band = bands.width[pick];
    double lo = 0.0, hi = 0.0;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % kStopBlock == 0) stop();
      if (!(dy(i) <= band)) continue;
      const double v = at(i, column);
      if (std::isnan(v)) return {v, v};
      if (!any) {
        lo = hi = v;
        any = true;
      }
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    return {lo, hi};
  }

  // The min(32, n) points nearest in y, chosen a block at a time from the
  // best so far and the block's points.
  const std::size_t take = std::min<std::size_t>(std::min<std::size_t>(32, std::max<std::size_t>(8, n)), n);
  if (take == 0) value_error("zero-size array to reduction operation minimum which has no identity");
  struct Near {
    double d;
    std::size_t row;
  };
  auto nearer = [](const Near& a, const Near& b) {
    return nan_last_less(a.d, b.d) || (!nan_last_less(b.d, a.d) && a.row < b.row);
  };
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  std::vector<Near> best;
  best.reserve(take + kBlock);
  for (std::size_t begin = 0; begin < n; begin += kBlock) {
    stop();
    const std::size_t end = std::min(n, begin + kBlock);
    for (std::size_t i = begin; i < end; ++i) best.push_back({dy(i), i});
    if (best.size() > take) {
      std::nth_element(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(take), best.end(), nearer);
      best.resize(take);
    }
  }
  std::vector<std::size_t> rows(best.size());
  for (std::size_t k = 0; k < best.size(); ++k) rows[k] = best[k].row;
  std::sort(rows.begin(), rows.end());
  return envelope(rows, at, column);
}

}  // namespace vx::wing_fea_mesh
