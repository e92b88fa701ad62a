// Column table of triangles prepared for vertical-line projection.
//
// Fourteen equal-length float64 columns, one row per triangle, in this key
// order: ax, ay (corner 0 in x-y), abx, aby, acx, acy (edges 0->1, 0->2),
// det = abx * acy - aby * acx, min_x, max_x, min_y, max_y, p0z, p1z, p2z.
#pragma once

#include <array>
#include <cstddef>

namespace vx::wing_fea_mesh {

constexpr std::size_t kProjectionColumns = 14;
constexpr std::array<const char*, kProjectionColumns> kProjectionKeys{
    "ax", "ay", "abx", "aby", "acx", "acy", "det", "min_x", "max_x", "min_y", "max_y", "p0z", "p1z", "p2z"};

enum ProjectionColumn : std::size_t { AX, AY, ABX, ABY, ACX, ACY, DET, MIN_X, MAX_X, MIN_Y, MAX_Y, P0Z, P1Z, P2Z };

// Read-only view of a table: column pointers in key order, n rows each.
struct ProjectionTableView {
  std::array<const double*, kProjectionColumns> col{};
  std::size_t n = 0;
};

// Writable columns of a table being built.
struct ProjectionTableOut {
  std::array<double*, kProjectionColumns> col{};
};

}  // namespace vx::wing_fea_mesh
