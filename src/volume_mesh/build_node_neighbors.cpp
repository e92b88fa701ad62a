#include "build_node_neighbors.h"

#include <string>
#include <vector>

#include "common/errors.h"

namespace vx::volume_mesh {
namespace {

void check_end(std::int64_t id, std::size_t n) {
  if (id < 0) vx::value_error("negative node id " + std::to_string(id) + " in unique_edges");
  if (static_cast<std::uint64_t>(id) >= n) vx::index_error("list index out of range");
}

}  // namespace

Packed build_node_neighbors(std::int64_t n_nodes, std::span<const std::array<std::int64_t, 2>> unique_edges) {
  const std::size_t n = n_nodes > 0 ? static_cast<std::size_t>(n_nodes) : 0;
  // Count, then fill in edge order: two passes, one allocation per array.
  std::vector<std::int64_t> cursor(n + 1, 0);
  for (const auto& e : unique_edges) {
    check_end(e[0], n);
    ++cursor[e[0] + 1];
    check_end(e[1], n);
    ++cursor[e[1] + 1];
  }
  for (std::size_t v = 0; v < n; ++v) cursor[v + 1] += cursor[v];
  Packed out;
  out.offsets = cursor;
  out.indices.resize(static_cast<std::size_t>(cursor[n]));
  for (const auto& e : unique_edges) {
    out.indices[static_cast<std::size_t>(cursor[e[0]]++)] = e[1];
    out.indices[static_cast<std::size_t>(cursor[e[1]]++)] = e[0];
  }
  return out;
}

}  // namespace vx::volume_mesh
