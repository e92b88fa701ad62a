// Read-only view of a row-major float64 point table: `rows` points of
// `width` coordinates each (width 3 on the surface chain).
#pragma once

#include <cstddef>

#include "common/packed.h"

namespace vx::volume_mesh {

struct PointRows {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t width = 3;

  PointRows() = default;
  PointRows(const double* d, std::size_t n, std::size_t w) : data(d), rows(n), width(w) {}
  explicit PointRows(const Vec3Array& v) : data(v.xyz.data()), rows(v.rows()), width(3) {}
  const double* row(std::size_t i) const { return data + i * width; }
};

}  // namespace vx::volume_mesh
