// Packed tables shared by the volume chain.
//
// A packed table stores n ragged rows in two arrays: `offsets` (n + 1 entries,
// starting at 0) and `indices`; row i is indices[offsets[i] .. offsets[i+1]).
// Faces, neighbour stencils and incidence lists all use it, so that surfaces
// of millions of faces never become per-row heap objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vx {

struct Packed {
  std::vector<int64_t> offsets{0};
  std::vector<int64_t> indices;

  std::size_t rows() const { return offsets.size() - 1; }
  std::span<const int64_t> row(std::size_t i) const {
    return {indices.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }
  std::span<int64_t> row(std::size_t i) {
    return {indices.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }
  std::size_t row_size(std::size_t i) const {
    return static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
  }
  // Close the current row after its entries were appended to `indices`.
  void end_row() { offsets.push_back(static_cast<int64_t>(indices.size())); }
  void push_row(std::span<const int64_t> r) {
    indices.insert(indices.end(), r.begin(), r.end());
    end_row();
  }
  void clear() {
    offsets.assign(1, 0);
    indices.clear();
  }
};

// Row-major (n, 3) float64 point or vector array.
struct Vec3Array {
  std::vector<double> xyz;

  Vec3Array() = default;
  explicit Vec3Array(std::size_t n, double fill = 0.0) : xyz(3 * n, fill) {}
  std::size_t rows() const { return xyz.size() / 3; }
  double* row(std::size_t i) { return xyz.data() + 3 * i; }
  const double* row(std::size_t i) const { return xyz.data() + 3 * i; }
};

}  // namespace vx
