#include "orient_faces_globally.h"

#include <algorithm>
#include <cmath>

#include "number_edges.h"
#include "pair_map.h"

namespace vx::volume_mesh {

namespace {

// An edge used by one face: its key (a < b), the face and whether the face,
// as given, walks it from a to b.
struct OpenEdge {
  std::int64_t a, b;
  std::int64_t fid;
  bool dir;
};

// The closing triangles of every component's open rims, grouped by
// component: component c owns triangles start[c] .. start[c + 1], each
// 9 coordinates (rim end, rim start, apex), wound against the face that
// uses the rim edge so that faces and caps together are closed.
struct RimCaps {
  std::vector<std::size_t> start;
  std::vector<double> tris;
};

// A closed score counts when it exceeds this fraction of the sum of its
// terms' magnitudes; below it, it is rounding (a flat sheet).
constexpr double kClosedScoreResolution = 1e-9;

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t v) {
  while (parent[v] != v) {
    parent[v] = parent[parent[v]];
    v = parent[v];
  }
  return v;
}

// Rims are the connected sets of a component's open edges; each is capped
// by a fan from the mean of its distinct points (ascending ids). A
// component with a face on an edge of three or more faces gets no caps (its
// rims are not loops). `reversed` holds the consistent winding (before the
// outward decision).
RimCaps rim_caps(const PointRows& vertices, const std::vector<OpenEdge>& open, const std::vector<std::int64_t>& order,
                 const std::vector<std::size_t>& comp_start, const std::vector<std::uint8_t>& reversed,
                 const std::vector<std::uint8_t>& on_branching_edge) {
  const std::size_t n_comp = comp_start.size() - 1;
  RimCaps caps;
  caps.start.assign(n_comp + 1, 0);
  if (open.empty()) return caps;

  std::vector<std::size_t> comp_of_face(reversed.size(), 0);
  std::vector<std::uint8_t> blocked(n_comp, 0);
  for (std::size_t c = 0; c < n_comp; ++c) {
    for (std::size_t j = comp_start[c]; j < comp_start[c + 1]; ++j) {
      const std::size_t f = static_cast<std::size_t>(order[j]);
      comp_of_face[f] = c;
      if (on_branching_edge[f]) blocked[c] = 1;
    }
  }
  // Rim points, one slot per (component, point), in that order.
  using Slot = std::pair<std::size_t, std::int64_t>;
  std::vector<Slot> slots;
  for (const OpenEdge& e : open) {
    const std::size_t c = comp_of_face[static_cast<std::size_t>(e.fid)];
    if (blocked[c]) continue;
    slots.push_back({c, e.a});
    slots.push_back({c, e.b});
  }
  if (slots.empty()) return caps;
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  auto slot_of = [&](std::size_t c, std::int64_t v) {
    return static_cast<std::size_t>(std::lower_bound(slots.begin(), slots.end(), Slot{c, v}) - slots.begin());
  };
  std::vector<std::size_t> parent(slots.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  for (const OpenEdge& e : open) {
    const std::size_t c = comp_of_face[static_cast<std::size_t>(e.fid)];
    if (blocked[c]) continue;
    const std::size_t ra = find_root(parent, slot_of(c, e.a)), rb = find_root(parent, slot_of(c, e.b));
    if (ra != rb) parent[ra > rb ? ra : rb] = ra < rb ? ra : rb;
  }
  // Apex of each rim, indexed by its root slot.
  std::vector<double> apex(3 * slots.size(), 0.0);
  std::vector<std::size_t> count(slots.size(), 0);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::size_t r = find_root(parent, i);
    const double* p = vertices.row(static_cast<std::size_t>(slots[i].second));
    apex[3 * r] += p[0];
    apex[3 * r + 1] += p[1];
    apex[3 * r + 2] += p[2];
    ++count[r];
  }
  for (std::size_t r = 0; r < slots.size(); ++r) {
    if (count[r] == 0) continue;
    const double dn = static_cast<double>(count[r]);
    for (int k = 0; k < 3; ++k) apex[3 * r + k] = apex[3 * r + k] / dn;
  }

  for (const OpenEdge& e : open) {
    const std::size_t c = comp_of_face[static_cast<std::size_t>(e.fid)];
    if (!blocked[c]) ++caps.start[c + 1];
  }
  for (std::size_t c = 0; c < n_comp; ++c) caps.start[c + 1] += caps.start[c];
  caps.tris.resize(9 * caps.start[n_comp]);
  std::vector<std::size_t> fill(caps.start.begin(), caps.start.end() - 1);
  for (const OpenEdge& e : open) {
    const std::size_t c = comp_of_face[static_cast<std::size_t>(e.fid)];
    if (blocked[c]) continue;
    const std::size_t k = fill[c]++;
    // The face walks a -> b when its given direction and its winding flag
    // differ in truth; the cap walks the edge back.
    const bool face_walks_ab = e.dir != (reversed[static_cast<std::size_t>(e.fid)] != 0);
    const std::int64_t from = face_walks_ab ? e.b : e.a;
    const std::int64_t to = face_walks_ab ? e.a : e.b;
    const double* ap = apex.data() + 3 * find_root(parent, slot_of(c, e.a));
    double* t = caps.tris.data() + 9 * k;
    const double* p0 = vertices.row(static_cast<std::size_t>(from));
    const double* p1 = vertices.row(static_cast<std::size_t>(to));
    for (int d = 0; d < 3; ++d) {
      t[d] = p0[d];
      t[3 + d] = p1[d];
      t[6 + d] = ap[d];
    }
  }
  return caps;
}

}  // namespace

void gather_rows(std::span<const std::int64_t> face, const PointRows& points, std::vector<double>& out) {
  out.resize(3 * face.size());
  for (std::size_t i = 0; i < face.size(); ++i) {
    const double* p = points.row(static_cast<std::size_t>(face[i]));
    out[3 * i] = p[0];
    out[3 * i + 1] = p[1];
    out[3 * i + 2] = p[2];
  }
}

void mean_rows(const double* rows, std::size_t n, double out[3]) {
  double sx = 0.0, sy = 0.0, sz = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sx += rows[3 * i];
    sy += rows[3 * i + 1];
    sz += rows[3 * i + 2];
  }
  double dn = static_cast<double>(n);
  out[0] = sx / dn;
  out[1] = sy / dn;
  out[2] = sz / dn;
}

bool face_points_toward(std::span<const std::int64_t> face, const PointRows& points, const double center[3],
                        AreaVectorFn& area, std::vector<double>& scratch) {
  gather_rows(face, points, scratch);
  double av[3];
  area.area_vector(scratch.data(), face.size(), av);
  double m[3];
  mean_rows(scratch.data(), face.size(), m);
  return area_offset_dot(av, m, center) < 0.0;
}

void orient_faces_globally(const PointRows& vertices, const Packed& faces, AreaVectorFn& area,
                           std::vector<std::uint8_t>& reversed) {
  const std::size_t n_faces = faces.rows();
  reversed.assign(n_faces, 0);
  if (n_faces == 0) return;

  // Per edge (in first-encounter order) its number of uses (capped)
  // and its first two uses.
  struct Use {
    std::int64_t fid;
    bool dir;
  };
  struct EdgeUses {
    Use first, second;
    std::uint8_t count;
  };
  std::vector<EdgeKey> keys;
  std::vector<std::int64_t> edge_of_entry;
  number_edges(faces, keys, edge_of_entry);
  std::vector<EdgeUses> uses(keys.size(), EdgeUses{{0, false}, {0, false}, 0});
  for (std::size_t f = 0; f < n_faces; ++f) {
    auto face = faces.row(f);
    const std::size_t n = face.size();
    const std::size_t base = static_cast<std::size_t>(faces.offsets[f]);
    for (std::size_t i = 0; i < n; ++i) {
      const EdgeKey& key = keys[static_cast<std::size_t>(edge_of_entry[base + i])];
      Use u{static_cast<std::int64_t>(f), face[i] == key[0] && face[(i + 1) % n] == key[1]};
      EdgeUses& e = uses[static_cast<std::size_t>(edge_of_entry[base + i])];
      if (e.count == 0) {
        e = {u, u, 1};
      } else {
        if (e.count == 1) e.second = u;
        if (e.count < 3) ++e.count;
      }
    }
  }
  // Faces on an edge of three or more faces.
  std::vector<std::uint8_t> on_branching_edge(n_faces, 0);
  for (std::size_t f = 0; f < n_faces; ++f) {
    const std::size_t b0 = static_cast<std::size_t>(faces.offsets[f]), b1 = static_cast<std::size_t>(faces.offsets[f + 1]);
    for (std::size_t i = b0; i < b1; ++i) {
      if (uses[static_cast<std::size_t>(edge_of_entry[i])].count >= 3) on_branching_edge[f] = 1;
    }
  }
  edge_of_entry.clear();
  edge_of_entry.shrink_to_fit();

  // Open edges (used by one face): the rims that the outward test closes.
  std::vector<OpenEdge> open;
  for (std::size_t e = 0; e < uses.size(); ++e) {
    if (uses[e].count == 1) open.push_back({keys[e][0], keys[e][1], uses[e].first.fid, uses[e].first.dir});
  }

  // Coupling lists, packed; appended in edge order as (f1 to f0), (f0 to f1).
  std::vector<std::int64_t> adj_off(n_faces + 1, 0);
  for (const EdgeUses& e : uses) {
    if (e.count != 2) continue;
    ++adj_off[static_cast<std::size_t>(e.first.fid) + 1];
    ++adj_off[static_cast<std::size_t>(e.second.fid) + 1];
  }
  for (std::size_t f = 0; f < n_faces; ++f) adj_off[f + 1] += adj_off[f];
  std::vector<std::int64_t> adj_face(static_cast<std::size_t>(adj_off[n_faces]));
  std::vector<std::uint8_t> adj_xor(adj_face.size());
  {
    std::vector<std::int64_t> fill(adj_off.begin(), adj_off.end() - 1);
    for (const EdgeUses& e : uses) {
      if (e.count != 2) continue;
      std::uint8_t x = e.first.dir == e.second.dir ? 1 : 0;
      std::size_t p0 = static_cast<std::size_t>(fill[static_cast<std::size_t>(e.first.fid)]++);
      adj_face[p0] = e.second.fid;
      adj_xor[p0] = x;
      std::size_t p1 = static_cast<std::size_t>(fill[static_cast<std::size_t>(e.second.fid)]++);
      adj_face[p1] = e.first.fid;
      adj_xor[p1] = x;
    }
  }
  uses.clear();
  uses.shrink_to_fit();

  // Labelling: breadth-first from each unlabelled face in order.
  std::vector<std::int8_t> flip(n_faces, -1);
  std::vector<std::int64_t> order;  // visit order, components one after another
  order.reserve(n_faces);
  std::vector<std::size_t> comp_start;
  for (std::size_t seed = 0; seed < n_faces; ++seed) {
    if (flip[seed] != -1) continue;
    flip[seed] = 0;
    comp_start.push_back(order.size());
    std::size_t head = order.size();
    order.push_back(static_cast<std::int64_t>(seed));  // the queue is the tail of `order`
    while (head < order.size()) {
      std::size_t f = static_cast<std::size_t>(order[head++]);
      for (std::int64_t p = adj_off[f]; p < adj_off[f + 1]; ++p) {
        std::size_t g = static_cast<std::size_t>(adj_face[static_cast<std::size_t>(p)]);
        if (flip[g] == -1) {
          flip[g] = static_cast<std::int8_t>(flip[f] ^ adj_xor[static_cast<std::size_t>(p)]);
          order.push_back(static_cast<std::int64_t>(g));
        }
      }
    }
  }
  comp_start.push_back(order.size());
  for (std::size_t f = 0; f < n_faces; ++f) reversed[f] = static_cast<std::uint8_t>(flip[f]);
  const RimCaps caps = rim_caps(vertices, open, order, comp_start, reversed, on_branching_edge);

  // Outward sign per component.
  std::vector<std::int64_t> comp_ids;
  std::vector<std::int64_t> oriented;
  std::vector<double> pts;
  // Distinct ids of a component in ascending order: marked per component;
  // a large component is read off the marks in id order (linear), a small
  // one sorted.
  std::vector<std::size_t> mark(vertices.rows, SIZE_MAX);
  for (std::size_t c = 0; c + 1 < comp_start.size(); ++c) {
    const std::size_t c0 = comp_start[c], c1 = comp_start[c + 1];
    comp_ids.clear();
    for (std::size_t j = c0; j < c1; ++j) {
      for (std::int64_t v : faces.row(static_cast<std::size_t>(order[j]))) {
        std::size_t& m = mark[static_cast<std::size_t>(v)];
        if (m == c) continue;
        m = c;
        comp_ids.push_back(v);
      }
    }
    if (comp_ids.size() > vertices.rows / 16) {
      comp_ids.clear();
      for (std::size_t v = 0; v < vertices.rows; ++v)
        if (mark[v] == c) comp_ids.push_back(static_cast<std::int64_t>(v));
    } else {
      std::sort(comp_ids.begin(), comp_ids.end());
    }
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (std::int64_t v : comp_ids) {
      const double* p = vertices.row(static_cast<std::size_t>(v));
      sx += p[0];
      sy += p[1];
      sz += p[2];
    }
    const double dn = static_cast<double>(comp_ids.size());
    const double centroid[3] = {sx / dn, sy / dn, sz / dn};

    double score = 0.0;
    double magnitude = 0.0;  // sum of the terms' magnitudes
    for (std::size_t j = c0; j < c1; ++j) {
      const std::size_t f = static_cast<std::size_t>(order[j]);
      auto face = faces.row(f);
      oriented.assign(face.begin(), face.end());
      if (reversed[f]) std::reverse(oriented.begin(), oriented.end());
      gather_rows(oriented, vertices, pts);
      double av[3];
      area.area_vector(pts.data(), oriented.size(), av);
      double m[3];
      mean_rows(pts.data(), oriented.size(), m);
      const double term = area_offset_dot(av, m, centroid);
      score += term;
      magnitude += std::fabs(term);
    }
    // A component with open rims: its score misses the rims' caps, and for
    // a half body on a symmetry plane the missing cap can outweigh the rest
    // (a wide cap far from the centroid). Closed by a cone over each rim
    // from the rim's mean point (flat for a rim in a plane), the score is
    // three times the enclosed volume; it decides when it stands clear of
    // rounding, the open score otherwise (a flat sheet encloses nothing).
    double closed = score;
    for (std::size_t k = caps.start[c]; k < caps.start[c + 1]; ++k) {
      const double* t = caps.tris.data() + 9 * k;
      double av[3];
      polygon_area_vector(t, 3, av);
      double m[3];
      mean_rows(t, 3, m);
      const double term = area_offset_dot(av, m, centroid);
      closed += term;
      magnitude += std::fabs(term);
    }
    double decisive = score;
    if (caps.start[c + 1] > caps.start[c] && std::fabs(closed) > kClosedScoreResolution * magnitude) {
      decisive = closed;
    }
    if (decisive < 0.0) {
      for (std::size_t j = c0; j < c1; ++j) {
        const std::size_t f = static_cast<std::size_t>(order[j]);
        reversed[f] ^= 1;
      }
    }
  }
}

}  // namespace vx::volume_mesh
