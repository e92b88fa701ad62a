#include "formats/shell_quads.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "common/errors.h"

namespace vx::formats {

std::string no_node_message(std::string_view table, std::size_t row, long col, std::string_view id_text,
                            std::size_t node_count) {
  std::string m(table);
  m += "[" + std::to_string(row) + "]";
  if (col >= 0) m += "[" + std::to_string(col) + "]";
  m += " is ";
  m += id_text;
  m += ", which names no node (";
  m += node_count == 0 ? std::string("there are no nodes") : "node ids run from 1 to " + std::to_string(node_count);
  return m + ")";
}

void check_node_id(std::string_view table, std::size_t row, long col, std::int64_t id, std::size_t node_count) {
  if (id >= 1 && static_cast<std::uint64_t>(id) <= node_count) return;
  index_error(no_node_message(table, row, col, std::to_string(id), node_count));
}

double decimal_digits(double n) { return n < 10.0 ? 1.0 : std::floor(std::log10(n)) + 1.0; }

double max_abs_finite_coordinate(std::span<const double> xyz, StopCheck stop) {
  double most = 0.0;
  for (std::size_t begin = 0; begin < xyz.size(); begin += kStopBlock) {
    stop();
    const std::size_t end = std::min(xyz.size(), begin + kStopBlock);
    for (std::size_t i = begin; i < end; ++i) {
      const double m = std::fabs(xyz[i]);
      if (m <= DBL_MAX && m > most) most = m;  // NaN and the infinities are written as three letters
    }
  }
  return most;
}

void check_quad_ids(const ShellQuads& mesh, StopCheck stop) {
  const std::size_t n = mesh.node_count();
  for (std::size_t f = 0; f < 4; ++f) {
    std::span<const std::int64_t> q = mesh.quads[f];
    for (std::size_t i = 0; i < q.size(); ++i) {
      if (i % kStopBlock == 0) stop();
      if (q[i] < 1 || static_cast<std::uint64_t>(q[i]) > n)
        check_node_id(kQuadFamilyNames[f], i / 4, static_cast<long>(i % 4), q[i], n);
    }
  }
}

}  // namespace vx::formats
