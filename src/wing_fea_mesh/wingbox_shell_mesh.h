// The wingbox shell mesh: merged nodes, the rib-web, spar-web, top-skin and
// bottom-skin quadrilaterals (1-based node ids, four per quadrilateral) and
// the clamped root nodes.
//
//   xyz            (n, 3) row-major float64, row k is node k + 1, stored as
//                  first registered (unrounded)
//   quads[f]       (m_f, 4) row-major int64: rib, spar, top skin, bottom skin
//   root_node_ids  (r,) ascending ids of the nodes in the root plane
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "formats/shell_quads.h"

namespace vx::wing_fea_mesh {

struct WingboxShellMesh {
  std::vector<double> xyz;
  std::array<std::vector<std::int64_t>, 4> quads;
  std::vector<std::int64_t> root_node_ids;

  std::size_t node_count() const { return xyz.size() / 3; }
  std::size_t quad_count(int family) const { return quads[family].size() / 4; }
  formats::ShellQuads view() const { return {xyz, {quads[0], quads[1], quads[2], quads[3]}}; }
};

}  // namespace vx::wing_fea_mesh
