#include "compute_layer_max_non_orthogonality.h"

#include <cmath>
#include <string>

#include "common/parallel.h"
#include "front_checks.h"

namespace vx::volume_mesh {
namespace {

// (Q - P) x (R - P) written out as a sum of three products per component:
// twice the area vector of the triangle P, Q, R.
inline void doubled_area(const double* P, const double* Q, const double* R, double* w) {
  w[0] = P[1] * (Q[2] - R[2]) + Q[1] * (R[2] - P[2]) + R[1] * (P[2] - Q[2]);
  w[1] = P[2] * (Q[0] - R[0]) + Q[2] * (R[0] - P[0]) + R[2] * (P[0] - Q[0]);
  w[2] = P[0] * (Q[1] - R[1]) + Q[0] * (R[1] - P[1]) + R[0] * (P[1] - Q[1]);
}

constexpr double kRadToDeg = 180.0 / M_PI;

// |cos| of the angle between s and d, clamped to [0, 1] (0 for NaN); -1
// when the term does not count (|s| or |d| not above 1e-14).
inline double term_cos(double sx, double sy, double sz, double dx, double dy, double dz) {
  const double s_mag = std::sqrt((sx * sx + sy * sy) + sz * sz);
  const double d_mag = std::sqrt((dx * dx + dy * dy) + dz * dz);
  if (!(s_mag > 1e-14) || !(d_mag > 1e-14)) return -1.0;
  const double cos_theta = std::fabs((sx * dx + sy * dy) + sz * dz) / (s_mag * d_mag);
  if (cos_theta > 0.0) return cos_theta < 1.0 ? cos_theta : 1.0;
  return 0.0;  // also for NaN
}

// Half the side face's area vector, split along L[a]-U[b].
inline void side_area(const double* L, const double* U, std::int64_t a, std::int64_t b, double* s) {
  double w1[3], w2[3];
  doubled_area(L + 3 * a, L + 3 * b, U + 3 * b, w1);
  doubled_area(L + 3 * a, U + 3 * b, U + 3 * a, w2);
  s[0] = 0.5 * (w1[0] + w2[0]);
  s[1] = 0.5 * (w1[1] + w2[1]);
  s[2] = 0.5 * (w1[2] + w2[2]);
}

// The side-face term of edge pair i: its points a and b (checked), the
// side face's area vector s and the centre step d = C[f1] - C[f0].
struct SideTerm {
  std::int64_t a, b;
  double s[3], d[3];
};
inline SideTerm side_term(const std::int64_t* pairs, std::size_t i, const double* L, const double* U, const double* C,
                          std::size_t n_points, std::size_t n_cells) {
  SideTerm t;
  t.a = pairs[4 * i];
  t.b = pairs[4 * i + 1];
  const std::int64_t f0 = pairs[4 * i + 2];
  const std::int64_t f1 = pairs[4 * i + 3];
  detail::check_id("edge-pair point", t.a, n_points, "points");
  detail::check_id("edge-pair point", t.b, n_points, "points");
  detail::check_id("edge-pair face", f0, n_cells, "cell centres");
  detail::check_id("edge-pair face", f1, n_cells, "cell centres");
  side_area(L, U, t.a, t.b, t.s);
  const double* c0 = C + 3 * f0;
  const double* c1 = C + 3 * f1;
  for (int k = 0; k < 3; ++k) t.d[k] = c1[k] - c0[k];
  return t;
}

// The interface term of cell f: s the area vector of the face on `upper`
// fanned from its first node, d = C[f] - P[f].
inline void interface_term(const double* U, const std::int64_t* idx, std::int64_t start, std::int64_t end,
                           const double* C, const double* Pc, std::size_t f, double* s, double* d) {
  const double* u0 = U + 3 * idx[start];
  double sx = 0.0, sy = 0.0, sz = 0.0;
  for (std::int64_t p = start + 1; p < end - 1; ++p) {
    double w[3];
    doubled_area(u0, U + 3 * idx[p], U + 3 * idx[p + 1], w);
    sx += w[0];
    sy += w[1];
    sz += w[2];
  }
  s[0] = sx * 0.5;
  s[1] = sy * 0.5;
  s[2] = sz * 0.5;
  for (int k = 0; k < 3; ++k) d[k] = C[3 * f + k] - Pc[3 * f + k];
}

// The running maximum of the angle terms. The arccosine is monotone, so a
// term whose cosine is not below the smallest cosine measured so far cannot
// raise the maximum and is skipped without evaluating it; every other term
// is evaluated exactly as written, so the result is the same either way.
struct MaxAngle {
  double max_theta = 0.0;
  double min_cos = 1.0;  // acos(1.0) * (180 / pi) == 0.0 == the initial maximum

  void term(double sx, double sy, double sz, double dx, double dy, double dz) {
    const double cos_theta = term_cos(sx, sy, sz, dx, dy, dz);
    if (cos_theta < 0.0) return;
    if (!(cos_theta < min_cos)) return;
    min_cos = cos_theta;
    const double theta = std::acos(cos_theta) * kRadToDeg;
    if (theta > max_theta) max_theta = theta;
  }
};

}  // namespace

void check_non_orthogonality_interfaces(Vec3View current_centers, PackedView faces, Vec3View previous_centers) {
  const std::size_t n_faces = current_centers.rows;
  if (faces.n_offsets < n_faces + 1) {
    vx::value_error("face_offsets has " + std::to_string(faces.n_offsets) + " entries, fewer than the " +
                    std::to_string(n_faces + 1) + " that " + std::to_string(n_faces) + " cell centres need");
  }
  if (previous_centers.rows < n_faces) {
    vx::value_error("previous_centers has " + std::to_string(previous_centers.rows) + " rows, fewer than the " +
                    std::to_string(n_faces) + " of current_centers");
  }
}

double compute_layer_max_non_orthogonality(Vec3View lower, Vec3View upper, Vec3View current_centers,
                                           EdgePairsView internal_edge_pairs, PackedView faces,
                                           const Vec3View* previous_centers) {
  // Each block keeps its own running maximum; the maximum of the block
  // maxima, taken in block order, is the maximum over all terms.
  auto larger = [](double a, double b) { return b > a ? b : a; };
  double max_theta = 0.0;
  const double* L = lower.xyz;
  const double* U = upper.xyz;
  const double* C = current_centers.xyz;
  const std::size_t n_points = lower.rows < upper.rows ? lower.rows : upper.rows;
  const std::size_t n_cells = current_centers.rows;

  const std::int64_t* pairs = internal_edge_pairs.data;
  max_theta = parallel_reduce(internal_edge_pairs.rows, kGrain, max_theta, [&](std::size_t begin, std::size_t stop) {
  MaxAngle angle;
  for (std::size_t i = begin; i < stop; ++i) {
    const SideTerm t = side_term(pairs, i, L, U, C, n_points, n_cells);
    angle.term(t.s[0], t.s[1], t.s[2], t.d[0], t.d[1], t.d[2]);
  }
  return angle.max_theta;
  }, larger);

  if (previous_centers != nullptr) {
    check_non_orthogonality_interfaces(current_centers, faces, *previous_centers);
    const double* Pc = previous_centers->xyz;
    const std::int64_t* off = faces.offsets;
    const std::int64_t* idx = faces.indices;
    max_theta = parallel_reduce(n_cells, kGrain, max_theta, [&](std::size_t begin, std::size_t stop) {
    MaxAngle angle;
    for (std::size_t f = begin; f < stop; ++f) {
      std::int64_t start = 0, end = 0;
      if (!detail::band_cell_row(off, idx, faces.n_indices, f, upper.rows, start, end)) continue;
      double sv[3], dv[3];
      interface_term(U, idx, start, end, C, Pc, f, sv, dv);
      angle.term(sv[0], sv[1], sv[2], dv[0], dv[1], dv[2]);
    }
    return angle.max_theta;
    }, larger);
  }
  return max_theta;
}

WorstNonOrthogonality worst_non_orthogonality(Vec3View lower, Vec3View upper, Vec3View current_centers,
                                              EdgePairsView internal_edge_pairs, PackedView faces,
                                              const Vec3View* previous_centers) {
  WorstNonOrthogonality worst;
  const double* L = lower.xyz;
  const double* U = upper.xyz;
  const double* C = current_centers.xyz;
  const std::size_t n_points = lower.rows < upper.rows ? lower.rows : upper.rows;
  const std::size_t n_cells = current_centers.rows;
  // The first term of the largest angle, in the kernel's order: side faces
  // by edge pair, then the interfaces by cell.
  auto consider = [&](double cos_theta, auto&& centre) {
    if (cos_theta < 0.0) return;
    const double theta = std::acos(cos_theta) * kRadToDeg;
    if (worst.found && !(theta > worst.angle)) return;
    worst.found = true;
    worst.angle = theta;
    centre(worst.where);
  };
  const std::int64_t* pairs = internal_edge_pairs.data;
  for (std::size_t i = 0; i < internal_edge_pairs.rows; ++i) {
    const SideTerm t = side_term(pairs, i, L, U, C, n_points, n_cells);
    const std::int64_t a = t.a, b = t.b;
    consider(term_cos(t.s[0], t.s[1], t.s[2], t.d[0], t.d[1], t.d[2]), [&](double* w) {
      for (int k = 0; k < 3; ++k) w[k] = 0.25 * (((L[3 * a + k] + L[3 * b + k]) + U[3 * b + k]) + U[3 * a + k]);
    });
  }
  if (previous_centers != nullptr) {
    check_non_orthogonality_interfaces(current_centers, faces, *previous_centers);
    const double* Pc = previous_centers->xyz;
    const std::int64_t* off = faces.offsets;
    const std::int64_t* idx = faces.indices;
    for (std::size_t f = 0; f < n_cells; ++f) {
      std::int64_t start = 0, end = 0;
      if (!detail::band_cell_row(off, idx, faces.n_indices, f, upper.rows, start, end)) continue;
      double sv[3], dv[3];
      interface_term(U, idx, start, end, C, Pc, f, sv, dv);
      consider(term_cos(sv[0], sv[1], sv[2], dv[0], dv[1], dv[2]), [&](double* w) {
        double sum[3] = {0.0, 0.0, 0.0};
        for (std::int64_t p = start; p < end; ++p) {
          for (int k = 0; k < 3; ++k) sum[k] += U[3 * idx[p] + k];
        }
        for (int k = 0; k < 3; ++k) w[k] = sum[k] / static_cast<double>(end - start);
      });
    }
  }
  return worst;
}

}  // namespace vx::volume_mesh
