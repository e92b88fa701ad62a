#include "smooth_node_normals_explicit.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "front_checks.h"

namespace vx::volume_mesh {
namespace {

void check_sizes(std::size_t n, std::size_t n_offsets, std::size_t n_support) {
  if (n_offsets < n + 1) {
    vx::value_error("nbr_offsets has " + std::to_string(n_offsets) + " entries, fewer than the " +
                    std::to_string(n + 1) + " that " + std::to_string(n) + " nodes need");
  }
  if (n_support != n) {
    vx::value_error("node_area_support has " + std::to_string(n_support) + " entries but node_normals has " +
                    std::to_string(n) + " rows");
  }
}

// Checks the ranges and ids of the stencil rows that n nodes read.
template <class Idx>
void check_rows(std::size_t n, const std::int64_t* off, const Idx* idx, std::size_t n_indices) {
  for (std::size_t v = 0; v < n; ++v) {
    const std::int64_t start = off[v];
    const std::int64_t end = off[v + 1];
    if (start >= end) continue;
    detail::check_range("nbr_offsets", v, start, end, n_indices);
    for (std::int64_t p = start; p < end; ++p) detail::check_id("nbr_indices", idx[p], n, "nodes");
  }
}

// Two doubles added lane by lane: each lane is one IEEE addition, so a pair
// of running sums in one register gives the same bits as two scalar sums.
typedef double v2d __attribute__((vector_size(16)));

template <class Idx>
struct Sweep {
  const double* prev;
  double* next;
  const v2d* q;  // per node: {w x, w y}, {w z, w}
  v2d* q_next;   // the same products of `next`, for the sweep after
  const double* w;
  const std::int64_t* off;
  const Idx* idx;
  double r, one_minus_r;

  // Adds stencil entries [from, to) of one node to its sums.
  void add(std::int64_t from, std::int64_t to, v2d& xy, v2d& zw) const {
    for (std::int64_t k = from; k < to; ++k) {
      const v2d* qn = q + 2 * static_cast<std::size_t>(idx[k]);
      xy += qn[0];
      zw += qn[1];
    }
  }

  void finish(std::size_t v, v2d xy, v2d zw) const {
    const double* p = prev + 3 * v;
    double* out = next + 3 * v;
    const std::int64_t start = off[v];
    const std::int64_t end = off[v + 1];
    double nx = p[0], ny = p[1], nz = p[2];
    if (start < end) {
      const double ws = zw[1];
      double ax, ay, az;
      if (ws > 1e-14) {
        ax = xy[0] / ws;
        ay = xy[1] / ws;
        az = zw[0] / ws;
      } else {
        // Weights that vanish: the plain mean of the neighbours' normals.
        double mx = 0.0, my = 0.0, mz = 0.0;
        for (std::int64_t k = start; k < end; ++k) {
          const double* pn = prev + 3 * static_cast<std::size_t>(idx[k]);
          mx += pn[0];
          my += pn[1];
          mz += pn[2];
        }
        const double count = static_cast<double>(end - start);
        ax = mx / count;
        ay = my / count;
        az = mz / count;
      }
      nx = r * ax + one_minus_r * p[0];
      ny = r * ay + one_minus_r * p[1];
      nz = r * az + one_minus_r * p[2];
    }
    const double mag = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (mag > 1e-14) {
      out[0] = nx / mag;
      out[1] = ny / mag;
      out[2] = nz / mag;
    } else {
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
    }
    const double wv = w[v];
    q_next[2 * v] = v2d{wv * out[0], wv * out[1]};
    q_next[2 * v + 1] = v2d{wv * out[2], wv};
  }

  // Nodes [begin, end): each node's sums run over its own stencil in stencil
  // order, whichever range it falls in.
  void run(std::size_t begin, std::size_t end) const {
    std::size_t v = begin;
    for (; v + 4 <= end; v += 4) {
      const std::int64_t f0 = off[v], t0 = off[v + 1];
      const std::int64_t f1 = t0, t1 = off[v + 2];
      const std::int64_t f2 = t1, t2 = off[v + 3];
      const std::int64_t f3 = t2, t3 = off[v + 4];
      std::int64_t common = t0 - f0;
      common = t1 - f1 < common ? t1 - f1 : common;
      common = t2 - f2 < common ? t2 - f2 : common;
      common = t3 - f3 < common ? t3 - f3 : common;
      if (common < 0) common = 0;
      // Named accumulators so that all eight stay in registers.
      v2d xy0 = {0.0, 0.0}, zw0 = {0.0, 0.0}, xy1 = {0.0, 0.0}, zw1 = {0.0, 0.0};
      v2d xy2 = {0.0, 0.0}, zw2 = {0.0, 0.0}, xy3 = {0.0, 0.0}, zw3 = {0.0, 0.0};
      const Idx* i0 = idx + f0;
      const Idx* i1 = idx + f1;
      const Idx* i2 = idx + f2;
      const Idx* i3 = idx + f3;
      for (std::int64_t j = 0; j < common; ++j) {
        const v2d* q0 = q + 2 * static_cast<std::size_t>(i0[j]);
        const v2d* q1 = q + 2 * static_cast<std::size_t>(i1[j]);
        const v2d* q2 = q + 2 * static_cast<std::size_t>(i2[j]);
        const v2d* q3 = q + 2 * static_cast<std::size_t>(i3[j]);
        xy0 += q0[0];
        zw0 += q0[1];
        xy1 += q1[0];
        zw1 += q1[1];
        xy2 += q2[0];
        zw2 += q2[1];
        xy3 += q3[0];
        zw3 += q3[1];
      }
      add(f0 + common, t0, xy0, zw0);
      add(f1 + common, t1, xy1, zw1);
      add(f2 + common, t2, xy2, zw2);
      add(f3 + common, t3, xy3, zw3);
      finish(v, xy0, zw0);
      finish(v + 1, xy1, zw1);
      finish(v + 2, xy2, zw2);
      finish(v + 3, xy3, zw3);
    }
    for (; v < end; ++v) {
      v2d xy = {0.0, 0.0}, zw = {0.0, 0.0};
      add(off[v], off[v + 1], xy, zw);
      finish(v, xy, zw);
    }
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
// The same sums four lanes wide: {w x, w y, w z, w} of a node are the two
// v2d of `q` side by side, and each lane is still one IEEE addition per
// stencil entry in stencil order, so the bits are those of the two-lane
// loop, at one 32-byte load and one addition per entry instead of two each.
typedef double v4d __attribute__((vector_size(32)));
// Loads through this type make no alignment assumption.
typedef double v4d_u __attribute__((vector_size(32), aligned(16)));

template <class Idx>
__attribute__((target("avx2"))) void run_avx2(const Sweep<Idx>& s, std::size_t begin, std::size_t end) {
  const v4d_u* q4 = reinterpret_cast<const v4d_u*>(s.q);
  auto finish4 = [&](std::size_t v, v4d a) { s.finish(v, v2d{a[0], a[1]}, v2d{a[2], a[3]}); };
  std::size_t v = begin;
  for (; v + 4 <= end; v += 4) {
    const std::int64_t f0 = s.off[v], t0 = s.off[v + 1];
    const std::int64_t f1 = t0, t1 = s.off[v + 2];
    const std::int64_t f2 = t1, t2 = s.off[v + 3];
    const std::int64_t f3 = t2, t3 = s.off[v + 4];
    std::int64_t common = t0 - f0;
    common = t1 - f1 < common ? t1 - f1 : common;
    common = t2 - f2 < common ? t2 - f2 : common;
    common = t3 - f3 < common ? t3 - f3 : common;
    if (common < 0) common = 0;
    v4d a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
    const Idx* i0 = s.idx + f0;
    const Idx* i1 = s.idx + f1;
    const Idx* i2 = s.idx + f2;
    const Idx* i3 = s.idx + f3;
    for (std::int64_t j = 0; j < common; ++j) {
      a0 += q4[static_cast<std::size_t>(i0[j])];
      a1 += q4[static_cast<std::size_t>(i1[j])];
      a2 += q4[static_cast<std::size_t>(i2[j])];
      a3 += q4[static_cast<std::size_t>(i3[j])];
    }
    for (std::int64_t k = f0 + common; k < t0; ++k) a0 += q4[static_cast<std::size_t>(s.idx[k])];
    for (std::int64_t k = f1 + common; k < t1; ++k) a1 += q4[static_cast<std::size_t>(s.idx[k])];
    for (std::int64_t k = f2 + common; k < t2; ++k) a2 += q4[static_cast<std::size_t>(s.idx[k])];
    for (std::int64_t k = f3 + common; k < t3; ++k) a3 += q4[static_cast<std::size_t>(s.idx[k])];
    finish4(v, a0);
    finish4(v + 1, a1);
    finish4(v + 2, a2);
    finish4(v + 3, a3);
  }
  for (; v < end; ++v) {
    v4d a = {0.0, 0.0, 0.0, 0.0};
    for (std::int64_t k = s.off[v]; k < s.off[v + 1]; ++k) a += q4[static_cast<std::size_t>(s.idx[k])];
    finish4(v, a);
  }
}

inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// The first 32-byte boundary at or after `p` (16-byte aligned storage).
inline v2d* aligned_32(v2d* p) {
  return reinterpret_cast<std::uintptr_t>(p) % 32 == 0 ? p : p + 1;
}

// `q` holds, per node, its support times its normal and the support
// itself, so a stencil entry costs one 32-byte gather; the products are the
// ones the sums need, formed once per node instead of once per appearance.
void fill_products(const double* normals, const double* w, v2d* q, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double wi = w[i];
    q[2 * i] = v2d{wi * normals[3 * i], wi * normals[3 * i + 1]};
    q[2 * i + 1] = v2d{wi * normals[3 * i + 2], wi};
  }
}

// One Jacobi sweep from `prev` into `next` (both (n, 3)), reading the
// products of `prev` in `q` and forming those of `next` in `q_next`. Every
// node reads only the previous sweep, so nodes split across threads freely.
template <class Idx>
void sweep(const double* prev, double* next, const v2d* q, v2d* q_next, std::size_t n, const std::int64_t* off,
           const Idx* idx, const double* w, double r, double one_minus_r) {
  const Sweep<Idx> nodes{prev, next, q, q_next, w, off, idx, r, one_minus_r};
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx2()) {
    parallel_for(n, kGrain, [&](std::size_t begin, std::size_t end) { run_avx2(nodes, begin, end); });
    return;
  }
#endif
  parallel_for(n, kGrain, [&](std::size_t begin, std::size_t end) { nodes.run(begin, end); });
}

template <class Idx>
Vec3Array run(Vec3View node_normals, const std::int64_t* off, const Idx* idx, const double* support,
              std::int32_t n_sweeps, double relaxation) {
  const std::size_t n = node_normals.rows;
  Vec3Array smoothed(n);
  if (n) std::memcpy(smoothed.xyz.data(), node_normals.xyz, 3 * n * sizeof(double));
  if (n_sweeps <= 0 || relaxation <= 0.0) return smoothed;
  double r = relaxation;
  if (r > 1.0) r = 1.0;
  if (r < 0.0) r = 0.0;
  const double one_minus_r = 1.0 - r;
  Vec3Array updated(n);
  // Each node's products start on a 32-byte boundary, so no entry of the
  // four-lane loop straddles two cache lines.
  std::vector<v2d> q_store(2 * n + 1), q_next_store(2 * n + 1);
  v2d* q = aligned_32(q_store.data());
  v2d* q_next = aligned_32(q_next_store.data());
  fill_products(smoothed.xyz.data(), support, q, n);
  for (std::int32_t s = 0; s < n_sweeps; ++s) {
    sweep(smoothed.xyz.data(), updated.xyz.data(), q, q_next, n, off, idx, support, r, one_minus_r);
    smoothed.xyz.swap(updated.xyz);
    std::swap(q, q_next);
  }
  return smoothed;
}

}  // namespace

Vec3Array smooth_node_normals_explicit(Vec3View node_normals, const NeighborStencil& stencil,
                                       std::span<const double> node_area_support, std::int32_t n_sweeps,
                                       double relaxation) {
  const std::size_t n = node_normals.rows;
  check_sizes(n, stencil.offsets.size(), node_area_support.size());
  // The stencil's ranges were checked when it was built; its ids need a
  // row-by-row check only when some id reaches past this node count.
  if (stencil.id_end > static_cast<std::int64_t>(n)) {
    if (stencil.narrow)
      check_rows(n, stencil.offsets.data(), stencil.idx32.data(), stencil.idx32.size());
    else
      check_rows(n, stencil.offsets.data(), stencil.idx64.data(), stencil.idx64.size());
  }
  if (stencil.narrow)
    return run(node_normals, stencil.offsets.data(), stencil.idx32.data(), node_area_support.data(), n_sweeps,
               relaxation);
  return run(node_normals, stencil.offsets.data(), stencil.idx64.data(), node_area_support.data(), n_sweeps,
             relaxation);
}

Vec3Array smooth_node_normals_explicit(Vec3View node_normals, PackedView stencil,
                                       std::span<const double> node_area_support, std::int32_t n_sweeps,
                                       double relaxation) {
  const std::size_t n = node_normals.rows;
  check_sizes(n, stencil.n_offsets, node_area_support.size());
  check_rows(n, stencil.offsets, stencil.indices, stencil.n_indices);
  return run(node_normals, stencil.offsets, stencil.indices, node_area_support.data(), n_sweeps, relaxation);
}

}  // namespace vx::volume_mesh
