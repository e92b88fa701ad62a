#include "order_open_boundary_chain.h"

#include <unordered_map>

namespace vx::volume_mesh {

bool order_open_boundary_chain(std::span<const EdgeKey> edges, std::vector<std::int64_t>& out) {
  out.clear();
  if (edges.empty()) return false;

  // Node -> its neighbour list in edge order; a degree above 2 fails at once.
  struct Adj {
    std::int64_t nb[2];
    int degree = 0;
  };
  std::unordered_map<std::int64_t, std::size_t> index;
  std::vector<std::int64_t> nodes;
  std::vector<Adj> adj;
  index.reserve(edges.size() * 2);
  auto add = [&](std::int64_t u, std::int64_t v) {
    auto [it, fresh] = index.try_emplace(u, adj.size());
    if (fresh) {
      nodes.push_back(u);
      adj.emplace_back();
    }
    Adj& a = adj[it->second];
    if (a.degree == 2) return false;
    a.nb[a.degree++] = v;
    return true;
  };
  for (const EdgeKey& e : edges) {
    if (!add(e[0], e[1]) || !add(e[1], e[0])) return false;
  }

  std::int64_t ends[2];
  int n_ends = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (adj[i].degree == 1) {
      if (n_ends == 2) return false;
      ends[n_ends++] = nodes[i];
    }
  }
  if (n_ends != 2) return false;
  if (ends[1] < ends[0]) std::swap(ends[0], ends[1]);

  out.push_back(ends[0]);
  bool has_prev = false;
  std::int64_t prev = 0;
  std::int64_t cur = ends[0];
  // A path visits each edge once; the bound only guards the loop.
  for (std::size_t steps = 0; cur != ends[1]; ++steps) {
    if (steps > edges.size()) return false;
    const Adj& a = adj[index.find(cur)->second];
    std::int64_t nxt = 0;
    int count = 0;
    for (int k = 0; k < a.degree; ++k) {
      if (has_prev && a.nb[k] == prev) continue;
      nxt = a.nb[k];
      ++count;
    }
    if (count != 1) return false;
    out.push_back(nxt);
    prev = cur;
    has_prev = true;
    cur = nxt;
  }
  return true;
}

}  // namespace vx::volume_mesh
