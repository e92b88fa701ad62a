#include "merge_collapsed_triangle_components.h"

#include <algorithm>
#include <numeric>

#include "pair_map.h"

namespace vx::volume_mesh {
namespace {

// Union-find over local triangle indices.
struct Components {
  std::vector<std::size_t> parent;
  explicit Components(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), std::size_t{0}); }
  std::size_t find(std::size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void unite(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (b < a) std::swap(a, b);
    parent[b] = a;  // the smaller index stays the root
  }
};

void copy_all(std::size_t n_faces, FanMergePlan& plan) {
  plan.items.resize(n_faces);
  std::iota(plan.items.begin(), plan.items.end(), std::int64_t{0});
  plan.n_components = 0;
  plan.n_polygons = 0;
}

}  // namespace

void merge_collapsed_triangle_components(const FanMergeInput& in, std::int64_t target, FanMergeCallees& callees,
                                         FanMergePlan& plan) {
  plan.items.clear();
  if (target < 1 || in.tri_ids.empty()) {
    copy_all(in.n_faces, plan);
    return;
  }
  const std::size_t n_tri = in.tri_ids.size();
  auto entry = [&](std::size_t t, int i) { return in.tri_entries[3 * t + static_cast<std::size_t>(i)]; };

  // Components: triangles linked through shared edges. Linking each
  // triangle of an edge to the previous one gives the same components as
  // linking every pair.
  Components comps(n_tri);
  {
    PairIdMap edges(3 * n_tri);
    std::vector<std::size_t> last_tri;
    last_tri.reserve(3 * n_tri);
    for (std::size_t t = 0; t < n_tri; ++t) {
      for (int i = 0; i < 3; ++i) {
        bool fresh = false;
        std::int64_t eid = edges.find_or_insert(edge_key(entry(t, i), entry(t, (i + 1) % 3)), &fresh);
        if (fresh) {
          last_tri.push_back(t);
        } else {
          comps.unite(last_tri[static_cast<std::size_t>(eid)], t);
          last_tri[static_cast<std::size_t>(eid)] = t;
        }
      }
    }
  }
  // Group members by root; roots are each component's smallest index, so
  // components come out ordered by their smallest triangle id, members
  // ascending.
  std::vector<std::size_t> comp_of(n_tri);
  std::vector<std::size_t> comp_start;  // per component, offset into members
  std::vector<std::size_t> comp_index(n_tri, SIZE_MAX);
  std::size_t n_comp = 0;
  for (std::size_t t = 0; t < n_tri; ++t) {
    std::size_t r = comps.find(t);
    if (comp_index[r] == SIZE_MAX) comp_index[r] = n_comp++;
    comp_of[t] = comp_index[r];
  }
  comp_start.assign(n_comp + 1, 0);
  for (std::size_t t = 0; t < n_tri; ++t) ++comp_start[comp_of[t] + 1];
  for (std::size_t c = 0; c < n_comp; ++c) comp_start[c + 1] += comp_start[c];
  std::vector<std::size_t> members(n_tri);
  {
    std::vector<std::size_t> fill(comp_start.begin(), comp_start.end() - 1);
    for (std::size_t t = 0; t < n_tri; ++t) members[fill[comp_of[t]]++] = t;
  }

  // Per-component work, reusing its containers.
  std::vector<std::int64_t> nodes;
  PairIdMap edge_counts_map;
  std::vector<std::int64_t> edge_counts;
  PairIdMap outer_edge_map;
  std::vector<EdgeKey> boundary;
  std::vector<std::int64_t> chain;
  std::vector<std::int64_t> poly;

  std::vector<std::int64_t> anchor_polys;   // result numbers, grouped per committed component
  std::vector<std::size_t> anchor_start{0};
  std::vector<std::int64_t> anchor_face;    // face id of each committed component's anchor
  std::vector<std::uint8_t> consumed(in.n_faces, 0);
  std::int64_t n_components = 0, n_polygons = 0;
  std::int64_t n_results = 0;
  std::vector<std::int64_t> pending;

  for (std::size_t c = 0; c < n_comp; ++c) {
    const std::size_t* mem = members.data() + comp_start[c];
    const std::size_t k = comp_start[c + 1] - comp_start[c];

    // Apex: the most frequent node, smallest id among equals.
    nodes.clear();
    for (std::size_t j = 0; j < k; ++j)
      for (int i = 0; i < 3; ++i) nodes.push_back(entry(mem[j], i));
    std::sort(nodes.begin(), nodes.end());
    std::int64_t apex = 0;
    std::size_t apex_count = 0;
    for (std::size_t i = 0; i < nodes.size();) {
      std::size_t j = i;
      while (j < nodes.size() && nodes[j] == nodes[i]) ++j;
      if (j - i > apex_count) {  // ascending ids: the first of equal counts is the smallest
        apex_count = j - i;
        apex = nodes[i];
      }
      i = j;
    }
    if (apex_count != k) continue;  // test A

    // Outer edges and edge counts.
    edge_counts_map.clear();
    edge_counts.clear();
    outer_edge_map.clear();
    bool fan = true;
    for (std::size_t j = 0; j < k && fan; ++j) {
      const std::size_t t = mem[j];
      std::int64_t outer[2];
      int n_outer = 0;
      for (int i = 0; i < 3; ++i) {
        std::int64_t v = entry(t, i);
        if (v == apex) continue;
        if (n_outer == 2) {
          n_outer = 3;
          break;
        }
        outer[n_outer++] = v;
      }
      if (n_outer != 2) {  // test B
        fan = false;
        break;
      }
      // The fan's outer edges; each chain step must be one of them.
      outer_edge_map.find_or_insert(edge_key(outer[0], outer[1]));
      bool fresh = false;
      for (int i = 0; i < 3; ++i) {
        std::int64_t eid = edge_counts_map.find_or_insert(edge_key(entry(t, i), entry(t, (i + 1) % 3)), &fresh);
        if (fresh)
          edge_counts.push_back(1);
        else
          ++edge_counts[static_cast<std::size_t>(eid)];
      }
    }
    if (!fan) continue;

    boundary.clear();
    const auto& keys = edge_counts_map.keys();
    for (std::size_t e = 0; e < keys.size(); ++e)
      if (edge_counts[e] == 1 && keys[e][0] != apex && keys[e][1] != apex) boundary.push_back(keys[e]);

    if (!callees.order_chain(boundary, chain)) continue;  // test C
    if (chain.size() != k + 1) continue;                  // test D
    for (std::size_t s = 0; s + 1 < chain.size(); ++s) {
      EdgeKey step = edge_key(chain[s], chain[s + 1]);
      if (outer_edge_map.find(step) < 0) throw OuterEdgeNotFound{step};
    }

    const std::int64_t n_groups = std::min<std::int64_t>(target, static_cast<std::int64_t>(k));
    if (!(n_groups < static_cast<std::int64_t>(k))) continue;  // test E
    const std::int64_t base = static_cast<std::int64_t>(k) / n_groups;
    const std::int64_t larger = static_cast<std::int64_t>(k) % n_groups;

    pending.clear();
    std::size_t outer_start = 0;
    bool ok = true;
    for (std::int64_t g = 0; g < n_groups; ++g) {
      const std::size_t s = static_cast<std::size_t>(base + (g < larger ? 1 : 0));
      poly.clear();
      poly.push_back(apex);
      poly.insert(poly.end(), chain.begin() + static_cast<std::ptrdiff_t>(outer_start),
                  chain.begin() + static_cast<std::ptrdiff_t>(outer_start + s + 1));
      std::size_t kept = callees.collapse(poly);
      std::int64_t r = n_results++;
      if (kept < 3) {  // test F
        ok = false;
        break;
      }
      pending.push_back(r);
      outer_start += s;
    }
    if (!ok) continue;

    anchor_face.push_back(in.tri_ids[mem[0]]);
    anchor_polys.insert(anchor_polys.end(), pending.begin(), pending.end());
    anchor_start.push_back(anchor_polys.size());
    for (std::size_t j = 0; j < k; ++j) consumed[static_cast<std::size_t>(in.tri_ids[mem[j]])] = 1;
    ++n_components;
    n_polygons += static_cast<std::int64_t>(pending.size());
  }

  if (n_components == 0) {
    copy_all(in.n_faces, plan);
    return;
  }
  // Anchors ascend with the component order (ordered by smallest id).
  plan.items.reserve(in.n_faces);
  std::size_t a = 0;
  for (std::size_t f = 0; f < in.n_faces; ++f) {
    if (a < anchor_face.size() && anchor_face[a] == static_cast<std::int64_t>(f)) {
      for (std::size_t j = anchor_start[a]; j < anchor_start[a + 1]; ++j) plan.items.push_back(-(anchor_polys[j] + 1));
      ++a;
    }
    if (consumed[f]) continue;
    plan.items.push_back(static_cast<std::int64_t>(f));
  }
  plan.n_components = n_components;
  plan.n_polygons = n_polygons;
}

}  // namespace vx::volume_mesh
