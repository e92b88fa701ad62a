#include "first_inverted_face_pyramid_cell.h"

#include <cmath>
#include <exception>
#include <vector>

#include "common/parallel.h"
#include "front_checks.h"

namespace vx::volume_mesh {
namespace {

struct V3 {
  double x, y, z;
};
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator*(double s, V3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double mag(V3 a) { return std::sqrt(dot(a, a)); }

// Centre and area vector of the polygon p[0 .. k), OpenFOAM's way.
void face_centre_area(const V3* p, std::size_t k, V3& centre, V3& area) {
  if (k == 3) {
    centre = (1.0 / 3.0) * (p[0] + p[1] + p[2]);
    area = 0.5 * cross(p[1] - p[0], p[2] - p[0]);
    return;
  }
  V3 mid{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < k; ++i) mid = mid + p[i];
  mid = (1.0 / static_cast<double>(k)) * mid;
  V3 sum_n{0.0, 0.0, 0.0}, sum_ac{0.0, 0.0, 0.0};
  double sum_a = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const V3& a = p[i];
    const V3& b = p[i + 1 < k ? i + 1 : 0];
    const V3 n = cross(b - a, mid - a);
    const double m = mag(n);
    sum_n = sum_n + n;
    sum_a += m;
    sum_ac = sum_ac + m * (a + b + mid);
  }
  if (sum_a < 1e-150) {
    centre = mid;
    area = {0.0, 0.0, 0.0};
  } else {
    centre = (1.0 / (3.0 * sum_a)) * sum_ac;
    area = 0.5 * sum_n;
  }
}

}  // namespace

std::int64_t first_inverted_face_pyramid_cell(Vec3View lower, Vec3View upper, PackedView faces) {
  if (lower.rows != upper.rows) vx::value_error("lower_layer and upper_layer must have the same number of points");
  const std::size_t n_faces = faces.rows();
  const std::int64_t* off = faces.offsets;
  const std::int64_t* idx = faces.indices;
  auto at = [](const double* xyz, std::int64_t v) { return V3{xyz[3 * v], xyz[3 * v + 1], xyz[3 * v + 2]}; };
  // What a serial pass over the faces would meet first in a block of them:
  // nothing, an inverted cell, or a bad face row (kept to be raised).
  struct Event {
    bool inverted = false;
    std::size_t cell = 0;
    std::exception_ptr error;
    bool any() const { return inverted || error; }
  };
  const Event first = parallel_reduce(n_faces, kGrain, Event{}, [&](std::size_t begin, std::size_t stop) {
  Event event;
  // Per cell: its m + 2 faces (outward), their centres and area vectors.
  std::vector<V3> poly, centres, areas;
  try {
  for (std::size_t f = begin; f < stop; ++f) {
    std::int64_t start = 0, end = 0;
    if (!detail::band_cell_row(off, idx, faces.n_indices, f, lower.rows, start, end)) continue;
    const std::size_t m = static_cast<std::size_t>(end - start);
    centres.resize(m + 2);
    areas.resize(m + 2);
    poly.resize(m);
    // Bottom cap, reversed so that its area vector points out of the cell.
    for (std::size_t i = 0; i < m; ++i) poly[i] = at(lower.xyz, idx[end - 1 - static_cast<std::int64_t>(i)]);
    face_centre_area(poly.data(), m, centres[0], areas[0]);
    for (std::size_t i = 0; i < m; ++i) poly[i] = at(upper.xyz, idx[start + static_cast<std::int64_t>(i)]);
    face_centre_area(poly.data(), m, centres[1], areas[1]);
    for (std::size_t i = 0; i < m; ++i) {
      const std::int64_t a = idx[start + static_cast<std::int64_t>(i)];
      const std::int64_t b = idx[i + 1 < m ? start + static_cast<std::int64_t>(i) + 1 : start];
      const V3 quad[4] = {at(lower.xyz, a), at(lower.xyz, b), at(upper.xyz, b), at(upper.xyz, a)};
      face_centre_area(quad, 4, centres[2 + i], areas[2 + i]);
    }
    V3 estimate{0.0, 0.0, 0.0};
    for (const V3& c : centres) estimate = estimate + c;
    estimate = (1.0 / static_cast<double>(m + 2)) * estimate;
    V3 weighted{0.0, 0.0, 0.0};
    double volume3 = 0.0;
    for (std::size_t k = 0; k < m + 2; ++k) {
      const double pyr3 = dot(areas[k], centres[k] - estimate);
      weighted = weighted + pyr3 * (0.75 * centres[k] + 0.25 * estimate);
      volume3 += pyr3;
    }
    const V3 cell_centre = std::fabs(volume3) > 1e-300 ? (1.0 / volume3) * weighted : estimate;
    for (std::size_t k = 0; k < m + 2; ++k) {
      if (!(dot(areas[k], centres[k] - cell_centre) > 0.0)) {
        event.inverted = true;
        event.cell = f;
        return event;
      }
    }
  }
  } catch (...) {
    event.error = std::current_exception();
  }
  return event;
  }, [](const Event& a, const Event& b) { return a.any() ? a : b; });
  if (first.error) std::rethrow_exception(first.error);
  return first.inverted ? static_cast<std::int64_t>(first.cell) : -1;
}

}  // namespace vx::volume_mesh
