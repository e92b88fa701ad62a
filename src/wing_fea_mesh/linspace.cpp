#include "linspace.h"

#include <new>
#include <string>

#include "common/errors.h"
#include "common/memory_limit.h"

namespace vx::wing_fea_mesh {

std::vector<double> linspace(double a, double b, std::int64_t m) {
  if (m < 0) value_error("Number of samples, " + std::to_string(m) + ", must be non-negative.");
  check_allocation(static_cast<std::uint64_t>(m), sizeof(double));
  std::vector<double> out(static_cast<std::size_t>(m));
  if (m == 0) return out;
  const double delta = b - a;
  if (m == 1) {
    out[0] = 0.0 * delta + a;
    return out;
  }
  const double div = static_cast<double>(m - 1);
  const double step = delta / div;
  if (step == 0.0) {
    // NumPy divides first when the step underflows to zero.
    for (std::int64_t i = 0; i < m; ++i) out[i] = (static_cast<double>(i) / div) * delta + a;
  } else {
    for (std::int64_t i = 0; i < m; ++i) out[i] = static_cast<double>(i) * step + a;
  }
  out[m - 1] = b;
  return out;
}

}  // namespace vx::wing_fea_mesh
