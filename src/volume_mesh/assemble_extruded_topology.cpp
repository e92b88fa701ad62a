#include "assemble_extruded_topology.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <type_traits>

#include "common/errors.h"
#include "common/parallel.h"

namespace vx::vm {
namespace {

// a * b + c with a check that the count fits the containers.
std::size_t checked_count(std::int64_t a, std::int64_t b, std::int64_t c = 0) {
  if (a < 0 || b < 0 || c < 0) throw std::bad_alloc();
  if (b != 0 && a > (std::numeric_limits<std::int64_t>::max() - c) / b) throw std::bad_alloc();
  return static_cast<std::size_t>(a * b + c);
}

// Side quad of an edge in one layer, by its template's flip, written at `ix`;
// returns the end of what was written.
template <class I>
inline I* put_side(I* ix, std::int64_t a0, std::int64_t b0, bool flip, std::int64_t lo, std::int64_t hi) {
  if (flip) {
    ix[0] = static_cast<I>(a0 + hi);
    ix[1] = static_cast<I>(b0 + hi);
    ix[2] = static_cast<I>(b0 + lo);
    ix[3] = static_cast<I>(a0 + lo);
  } else {
    ix[0] = static_cast<I>(a0 + lo);
    ix[1] = static_cast<I>(b0 + lo);
    ix[2] = static_cast<I>(b0 + hi);
    ix[3] = static_cast<I>(a0 + hi);
  }
  return ix + 4;
}

// Face ids lifted by `off`, in their own order or reversed, written at `ix`.
template <class I>
inline I* put_lifted(I* ix, std::span<const std::int64_t> ids, bool reversed, std::int64_t off) {
  if (reversed) {
    for (std::size_t k = ids.size(); k-- > 0;) *ix++ = static_cast<I>(ids[k] + off);
  } else {
    for (std::int64_t v : ids) *ix++ = static_cast<I>(v + off);
  }
  return ix;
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

  // Every count is known, so each face has its place before any is made:
  // the faces of a layer and wall face are written by whichever worker
  // takes them, into storage of the narrowest label type the mesh allows.
  const bool narrow = Labels::fits_narrow((N + 1) * n) && Labels::fits_narrow(N * F) &&
                      Labels::fits_narrow(static_cast<std::int64_t>(n_ids));
  mesh.faces.offsets = Labels(n_all + 1, narrow);
  mesh.faces.ids = Labels(n_ids, narrow);
  mesh.owner = Labels(n_all, narrow);
  mesh.neighbour = Labels(n_internal, narrow);
  mesh.patches.clear();

  const auto& flip = templates.interface_flip;
  const std::int64_t* face_off = faces.offsets.data();
  // Faces and ids of one full layer (sides and interfaces); the last layer
  // has no interfaces.
  const std::int64_t layer_faces = E2 + F;
  const std::int64_t layer_ids = 4 * E2 + face_ids;
  auto fill = [&](auto* ids, auto* offs, auto* own, auto* nbr) {
    using I = std::remove_pointer_t<decltype(ids)>;
    offs[0] = 0;
    par::parallel_for(static_cast<std::size_t>(N * F), par::kGrain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t item = begin; item < end; ++item) {
        const std::int64_t L = static_cast<std::int64_t>(item) / F;
        const std::int64_t f = static_cast<std::int64_t>(item) % F;
        const bool interface = L + 1 < N;
        const std::int64_t lo = L * n, hi = (L + 1) * n;
        const std::int64_t cell = L * F + f;
        std::int64_t fp = L * layer_faces + by_owner_start[f] + (interface ? f : 0);
        I* ix = ids + L * layer_ids + 4 * by_owner_start[f] + (interface ? face_off[f] : 0);
        for (std::int64_t k = by_owner_start[f]; k < by_owner_start[f + 1]; ++k) {
          const auto& t = internal[static_cast<std::size_t>(order[k])];
          ix = put_side(ix, t.a0, t.b0, t.flip, lo, hi);
          offs[fp + 1] = static_cast<I>(ix - ids);
          own[fp] = static_cast<I>(cell);
          nbr[fp] = static_cast<I>(L * F + t.f1);
          ++fp;
        }
        if (interface) {
          // Interface with the cell of the same face one layer up.
          ix = put_lifted(ix, faces.row(static_cast<std::size_t>(f)), flip[static_cast<std::size_t>(f)] != 0, hi);
          offs[fp + 1] = static_cast<I>(ix - ids);
          own[fp] = static_cast<I>(cell);
          nbr[fp] = static_cast<I>(cell + F);
        }
      }
    });

    // Boundary faces from here on, in file order.
    std::int64_t next_face = static_cast<std::int64_t>(n_internal);
    std::int64_t next_id = N * 4 * E2 + (N - 1) * face_ids;
    // A non-empty patch of the faces from `start` to the next face.
    auto patch = [&](const char* name, std::int64_t start) {
      if (next_face == start) return;
      mesh.patches.push_back({name, {}});
      auto& p = mesh.patches.back().face_ids;
      p.resize(static_cast<std::size_t>(next_face - start));
      for (std::size_t i = 0; i < p.size(); ++i) p[i] = start + static_cast<std::int64_t>(i);
    };
    // Inner wall: the wall faces reversed, so they point out of the first
    // layer; outer wall: the wall faces lifted to the last level, order kept.
    for (int outer = 0; outer < 2; ++outer) {
      const std::int64_t base_face = next_face, base_id = next_id;
      par::parallel_for(static_cast<std::size_t>(F), par::kGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t f = begin; f < end; ++f) {
          I* ix = put_lifted(ids + base_id + face_off[f], faces.row(f), outer == 0, outer ? N * n : 0);
          offs[base_face + static_cast<std::int64_t>(f) + 1] = static_cast<I>(ix - ids);
          own[base_face + static_cast<std::int64_t>(f)] =
              static_cast<I>(outer ? (N - 1) * F + static_cast<std::int64_t>(f) : static_cast<std::int64_t>(f));
        }
      });
      next_face += F;
      next_id += face_ids;
      patch(outer ? "outerWall" : "innerWall", base_face);
    }

    // Open-edge side faces, layer by layer in template order, per side patch.
    static const char* const k3d[] = {"sideWall"};
    static const char* const k2d[] = {"sideWall1", "sideWall2"};
    const int n_side = mesh_2d ? 2 : 1;
    for (int s = 0; s < n_side; ++s) {
      const std::uint8_t want = mesh_2d ? static_cast<std::uint8_t>(s + 1) : 0;
      const std::int64_t start = next_face;
      for (std::int64_t L = 0; L < N; ++L) {
        const std::int64_t lo = L * n, hi = (L + 1) * n;
        for (std::int64_t t = 0; t < E1; ++t) {
          if (side_plane[static_cast<std::size_t>(t)] != want) continue;
          const auto& b = boundary[static_cast<std::size_t>(t)];
          put_side(ids + next_id, b.a0, b.b0, b.flip, lo, hi);
          next_id += 4;
          offs[next_face + 1] = static_cast<I>(next_id);
          own[next_face] = static_cast<I>(L * F + b.f0);
          ++next_face;
        }
      }
      patch(mesh_2d ? k2d[s] : k3d[s], start);
    }
  };
  if (narrow) {
    fill(mesh.faces.ids.data<std::int32_t>(), mesh.faces.offsets.data<std::int32_t>(),
         mesh.owner.data<std::int32_t>(), mesh.neighbour.data<std::int32_t>());
  } else {
    fill(mesh.faces.ids.data<std::int64_t>(), mesh.faces.offsets.data<std::int64_t>(),
         mesh.owner.data<std::int64_t>(), mesh.neighbour.data<std::int64_t>());
  }
}

}  // namespace vx::vm
