#include "assemble_extruded_topology.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "common/errors.h"

namespace vx::vm {
namespace {

// a * b + c with a check that the count fits the containers.
std::size_t checked_count(std::int64_t a, std::int64_t b, std::int64_t c = 0) {
  if (a < 0 || b < 0 || c < 0) throw std::bad_alloc();
  if (b != 0 && a > (std::numeric_limits<std::int64_t>::max() - c) / b) throw std::bad_alloc();
  return static_cast<std::size_t>(a * b + c);
}

// Side quad of an edge in one layer, by its template's flip.
inline void push_side(Packed& out, std::int64_t a0, std::int64_t b0, bool flip, std::int64_t lo,
                      std::int64_t hi) {
  auto& ix = out.indices;
  if (flip) {
    ix.push_back(a0 + hi);
    ix.push_back(b0 + hi);
    ix.push_back(b0 + lo);
    ix.push_back(a0 + lo);
  } else {
    ix.push_back(a0 + lo);
    ix.push_back(b0 + lo);
    ix.push_back(b0 + hi);
    ix.push_back(a0 + hi);
  }
  out.end_row();
}

// Face f lifted by `off`, in its own order or reversed.
inline void push_lifted(Packed& out, std::span<const std::int64_t> ids, bool reversed, std::int64_t off) {
  auto& ix = out.indices;
  if (reversed) {
    for (std::size_t k = ids.size(); k-- > 0;) ix.push_back(ids[k] + off);
  } else {
    for (std::int64_t v : ids) ix.push_back(v + off);
  }
  out.end_row();
}

}  // namespace

void assemble_extruded_topology(const Packed& faces, std::int64_t n_base, std::int64_t n_layers,
                                const SideFaceTemplates& templates, std::span<const double> wall_y, bool mesh_2d,
                                const std::function<void()>& before_faces, ExtrudedMesh& mesh) {
  const std::int64_t n = n_base;
  const std::int64_t N = n_layers;
  const std::int64_t F = static_cast<std::int64_t>(faces.rows());
  const auto& internal = templates.internal;
  const auto& boundary = templates.boundary;
  const std::int64_t E2 = static_cast<std::int64_t>(internal.size());
  const std::int64_t E1 = static_cast<std::int64_t>(boundary.size());

  // 2-D side planes: which of the two extreme y planes each open edge lies on.
  // 0: "sideWall" (3-D), 1: "sideWall1", 2: "sideWall2".
  std::vector<std::uint8_t> side_plane(static_cast<std::size_t>(E1), 0);
  double y_min = 0.0, y_max = 0.0, y_tol = 0.0;
  if (mesh_2d) {
    if (wall_y.empty()) vx::value_error("zero-size array to reduction operation minimum which has no identity");
    y_min = wall_y[0];
    y_max = wall_y[0];
    for (double y : wall_y) {
      // NaN propagates, as the array minimum and maximum do.
      if (std::isnan(y) || std::isnan(y_min)) {
        y_min = std::numeric_limits<double>::quiet_NaN();
      } else if (y < y_min) {
        y_min = y;
      }
      if (std::isnan(y) || std::isnan(y_max)) {
        y_max = std::numeric_limits<double>::quiet_NaN();
      } else if (y > y_max) {
        y_max = y;
      }
    }
    double m = 1.0;
    if (std::fabs(y_min) > m) m = std::fabs(y_min);
    if (std::fabs(y_max) > m) m = std::fabs(y_max);
    y_tol = 1e-8 * m;
    if (!(y_tol > 1e-8)) y_tol = 1e-8;
  }
  if (before_faces) before_faces();
  if (mesh_2d) {
    for (std::int64_t t = 0; t < E1; ++t) {
      const auto& b = boundary[static_cast<std::size_t>(t)];
      double edge_y = 0.5 * (wall_y[static_cast<std::size_t>(b.a0)] + wall_y[static_cast<std::size_t>(b.b0)]);
      if (std::fabs(edge_y - y_min) <= y_tol) {
        side_plane[static_cast<std::size_t>(t)] = 1;
      } else if (std::fabs(edge_y - y_max) <= y_tol) {
        side_plane[static_cast<std::size_t>(t)] = 2;
      } else {
        vx::value_error(
            "2d_mesh expects every boundary edge to lie on either the first or second fixed-y symmetry plane.");
      }
    }
  }

  // Internal side templates grouped by owner face f0 and, within a group,
  // ordered by neighbour face f1 (stable): the upper-triangular order.
  std::vector<std::int64_t> by_owner_start(static_cast<std::size_t>(F) + 1, 0);
  for (const auto& t : internal) ++by_owner_start[static_cast<std::size_t>(t.f0) + 1];
  for (std::int64_t f = 0; f < F; ++f) by_owner_start[f + 1] += by_owner_start[f];
  std::vector<std::int64_t> order(static_cast<std::size_t>(E2));
  {
    std::vector<std::int64_t> fill(by_owner_start.begin(), by_owner_start.end() - 1);
    for (std::int64_t t = 0; t < E2; ++t) order[fill[internal[t].f0]++] = t;
    for (std::int64_t f = 0; f < F; ++f) {
      std::stable_sort(order.begin() + by_owner_start[f], order.begin() + by_owner_start[f + 1],
                       [&](std::int64_t x, std::int64_t y) { return internal[x].f1 < internal[y].f1; });
    }
  }

  const std::int64_t face_ids = static_cast<std::int64_t>(faces.indices.size());
  const std::size_t n_internal = checked_count(N, E2) + checked_count(N - 1, F);
  const std::size_t n_boundary = checked_count(N, E1) + checked_count(2, F);
  const std::size_t n_all = n_internal + n_boundary;
  const std::size_t n_ids = checked_count(4, checked_count(N, E1 + E2)) + checked_count(N + 1, face_ids);

  Packed& out = mesh.faces;
  out.clear();
  out.offsets.reserve(n_all + 1);
  out.indices.reserve(n_ids);
  mesh.owner.clear();
  mesh.owner.reserve(n_all);
  mesh.neighbour.clear();
  mesh.neighbour.reserve(n_internal);
  mesh.patches.clear();

  const auto& flip = templates.interface_flip;
  for (std::int64_t L = 0; L < N; ++L) {
    const std::int64_t lo = L * n, hi = (L + 1) * n;
    for (std::int64_t f = 0; f < F; ++f) {
      const std::int64_t cell = L * F + f;
      for (std::int64_t k = by_owner_start[f]; k < by_owner_start[f + 1]; ++k) {
        const auto& t = internal[static_cast<std::size_t>(order[k])];
        push_side(out, t.a0, t.b0, t.flip, lo, hi);
        mesh.owner.push_back(cell);
        mesh.neighbour.push_back(L * F + t.f1);
      }
      if (L + 1 < N) {
        // Interface with the cell of the same face one layer up.
        push_lifted(out, faces.row(static_cast<std::size_t>(f)), flip[static_cast<std::size_t>(f)] != 0, hi);
        mesh.owner.push_back(cell);
        mesh.neighbour.push_back(cell + F);
      }
    }
  }

  auto open_patch = [&](const char* name) {
    mesh.patches.push_back({name, {}});
    return static_cast<std::int64_t>(out.rows());
  };
  auto close_patch = [&](std::int64_t start) {
    auto& ids = mesh.patches.back().face_ids;
    const std::int64_t end = static_cast<std::int64_t>(out.rows());
    if (end == start) {
      mesh.patches.pop_back();
      return;
    }
    ids.reserve(static_cast<std::size_t>(end - start));
    for (std::int64_t i = start; i < end; ++i) ids.push_back(i);
  };

  // Inner wall: the wall faces reversed, so they point out of the first layer.
  std::int64_t start = open_patch("innerWall");
  for (std::int64_t f = 0; f < F; ++f) {
    push_lifted(out, faces.row(static_cast<std::size_t>(f)), true, 0);
    mesh.owner.push_back(f);
  }
  close_patch(start);

  // Outer wall: the wall faces lifted to the last level, order kept.
  start = open_patch("outerWall");
  for (std::int64_t f = 0; f < F; ++f) {
    push_lifted(out, faces.row(static_cast<std::size_t>(f)), false, N * n);
    mesh.owner.push_back((N - 1) * F + f);
  }
  close_patch(start);

  // Open-edge side faces, layer by layer in template order, per side patch.
  static const char* const k3d[] = {"sideWall"};
  static const char* const k2d[] = {"sideWall1", "sideWall2"};
  const int n_side = mesh_2d ? 2 : 1;
  for (int s = 0; s < n_side; ++s) {
    const std::uint8_t want = mesh_2d ? static_cast<std::uint8_t>(s + 1) : 0;
    start = open_patch(mesh_2d ? k2d[s] : k3d[s]);
    for (std::int64_t L = 0; L < N; ++L) {
      const std::int64_t lo = L * n, hi = (L + 1) * n;
      for (std::int64_t t = 0; t < E1; ++t) {
        if (side_plane[static_cast<std::size_t>(t)] != want) continue;
        const auto& b = boundary[static_cast<std::size_t>(t)];
        push_side(out, b.a0, b.b0, b.flip, lo, hi);
        mesh.owner.push_back(L * F + b.f0);
      }
    }
    close_patch(start);
  }
}

}  // namespace vx::vm
