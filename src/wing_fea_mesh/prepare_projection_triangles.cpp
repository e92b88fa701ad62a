#include "prepare_projection_triangles.h"

#include <algorithm>
#include <cmath>

namespace vx::wing_fea_mesh {
namespace {

// Smallest / largest of three with NaN propagating, as NumPy's min and max.
inline double min3(double a, double b, double c) {
  if (std::isnan(a) || std::isnan(b) || std::isnan(c)) return NAN;
  double m = a < b ? a : b;
  return m < c ? m : c;
}
inline double max3(double a, double b, double c) {
  if (std::isnan(a) || std::isnan(b) || std::isnan(c)) return NAN;
  double m = a > b ? a : b;
  return m > c ? m : c;
}

// Triangles between two stop checks: each writes fourteen fresh columns,
// which costs up to a few hundred nanoseconds while their pages are first
// touched.
constexpr std::size_t kTriangleBlock = kStopBlock / 64;

}  // namespace

void prepare_projection_triangles(const double* tri, std::size_t n, const ProjectionTableOut& out, StopCheck stop) {
  auto& c = out.col;
  for (std::size_t begin = 0; begin < n; begin += kTriangleBlock) {
    stop();
    const std::size_t end = std::min(n, begin + kTriangleBlock);
    for (std::size_t i = begin; i < end; ++i) {
      const double* t = tri + 9 * i;
      const double abx = t[3] - t[0], aby = t[4] - t[1];
      const double acx = t[6] - t[0], acy = t[7] - t[1];
      const double p = abx * acy;
      const double q = aby * acx;
      c[AX][i] = t[0];
      c[AY][i] = t[1];
      c[ABX][i] = abx;
      c[ABY][i] = aby;
      c[ACX][i] = acx;
      c[ACY][i] = acy;
      c[DET][i] = p - q;
      c[MIN_X][i] = min3(t[0], t[3], t[6]);
      c[MAX_X][i] = max3(t[0], t[3], t[6]);
      c[MIN_Y][i] = min3(t[1], t[4], t[7]);
      c[MAX_Y][i] = max3(t[1], t[4], t[7]);
      c[P0Z][i] = t[2];
      c[P1Z][i] = t[5];
      c[P2Z][i] = t[8];
    }
  }
}

}  // namespace vx::wing_fea_mesh
