// A quadrilateral shell mesh as the wingbox writers take it: node positions
// and four families of quadrilaterals (rib webs, spar webs, top skin, bottom
// skin) whose corners are 1-based node ids.
//
//   xyz     (n, 3) row-major float64, row k is node k + 1
//   quads   four (m_f, 4) row-major int64 tables, in family order
//
// check_node_id refuses an id that names no node (IndexError naming the
// table entry), so no writer emits a card or a line that a reader would
// reject or attach to the wrong node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/stop_check.h"

namespace vx::formats {

struct ShellQuads {
  std::span<const double> xyz;
  std::array<std::span<const std::int64_t>, 4> quads;

  std::size_t node_count() const { return xyz.size() / 3; }
  std::size_t quad_count() const {
    return (quads[0].size() + quads[1].size() + quads[2].size() + quads[3].size()) / 4;
  }
};

// Parameter names of the four families, in family order.
inline constexpr std::array<std::string_view, 4> kQuadFamilyNames = {"rib_elements", "spar_elements",
                                                                     "top_skin_elements", "bottom_skin_elements"};

// The message of an id that names no node: "<table>[<row>][<col>] is <id>,
// which names no node (node ids run from 1 to <n>)" ("<table>[<row>] is ..."
// for col < 0; "(there are no nodes)" for n = 0).
std::string no_node_message(std::string_view table, std::size_t row, long col, std::string_view id_text,
                            std::size_t node_count);

// IndexError with that message unless 1 <= id <= n.
void check_node_id(std::string_view table, std::size_t row, long col, std::int64_t id, std::size_t node_count);

// Decimal digits of a non-negative count, as a double (the counts of a size
// bound may be huge).
double decimal_digits(double n);

// The largest |coordinate| among the finite node coordinates (0 without
// one), `stop` called between blocks: sizes the writers' text.
double max_abs_finite_coordinate(std::span<const double> xyz, StopCheck stop = never_stop);

// check_node_id over every corner of the four families, in file order,
// `stop` called between blocks of corners (common/stop_check.h).
void check_quad_ids(const ShellQuads& mesh, StopCheck stop = never_stop);

}  // namespace vx::formats
