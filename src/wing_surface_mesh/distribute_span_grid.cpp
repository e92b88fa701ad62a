#include "distribute_span_grid.h"

#include <cmath>

#include "common/errors.h"
#include "common/round_to_integer.h"

namespace vx::wing_surface_mesh {

std::vector<double> distribute_span_grid(double span_grid, std::span<const double> spans, bool int_division) {
  double total = 0.0;
  for (double s : spans) total += s;
  std::vector<double> cells;
  cells.reserve(spans.size());
  for (double s : spans) {
    if (total == 0.0) zero_division_error(int_division ? "division by zero" : "float division by zero");
    cells.push_back(std::fmax(1.0, round_to_integer(span_grid * s / total)));
  }
  if (cells.empty()) index_error("list index out of range");
  double sum = 0.0;
  for (double c : cells) sum += c;
  cells.back() = std::fmax(1.0, cells.back() + span_grid - sum);
  return cells;
}

}  // namespace vx::wing_surface_mesh
