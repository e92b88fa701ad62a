#include "resolve_element_distribution.h"

#include <cmath>

#include "common/errors.h"
#include "common/complex_pow.h"

namespace vx::wing_fea_mesh {
namespace {

// round(x) of a finite double as a host integer (ties to even), floored.
std::int64_t round_at_least(double x, std::int64_t floor_value) {
  const double r = std::nearbyint(x);
  const std::int64_t v = static_cast<std::int64_t>(r);
  return v < floor_value ? floor_value : v;
}

}  // namespace

ElementDistribution resolve_element_distribution(std::int32_t n_ribs, std::int32_t n_spars,
                                                 std::int32_t total_elements_target) {
  // The cube root as a principal complex power (exp(c log x)), so that the
  // counts agree to the last bit with that definition: 273375 elements give
  // a scale one unit below 4.5 and 13 vertical elements, not 14.
  const double x = static_cast<double>(total_elements_target) / 3000.0;
  double scale = 0.0, scale_im = 0.0;
  vx_cpow(x, 0.0, 0.3333333333333333, 0.0, &scale, &scale_im);
  if (x < 0.0) type_error("type complex doesn't define __round__ method");

  ElementDistribution d;
  d.total_chordwise = round_at_least(20.0 * scale, 1);
  d.total_spanwise = round_at_least(50.0 * scale, 1);
  d.total_vertical = round_at_least(3.0 * scale, 3);

  const std::int64_t spar_bays = static_cast<std::int64_t>(n_spars) - 1;
  const std::int64_t rib_bays = static_cast<std::int64_t>(n_ribs) - 1;
  d.elements_per_rib =
      round_at_least(static_cast<double>(d.total_chordwise) / static_cast<double>(spar_bays > 1 ? spar_bays : 1), 1);
  d.elements_per_spar =
      round_at_least(static_cast<double>(d.total_spanwise) / static_cast<double>(rib_bays > 1 ? rib_bays : 1), 1);
  d.elements_vertical = d.total_vertical;

  // Up to about 2^31 * 2^31 * 1789 * 268: beyond 64 bits, well inside 128.
  const __int128 rib_webs = static_cast<__int128>(spar_bays) * n_ribs * d.elements_per_rib * d.total_vertical;
  const __int128 spar_webs = static_cast<__int128>(n_spars) * rib_bays * d.elements_per_spar * d.total_vertical;
  d.estimated_total_elements = rib_webs + spar_webs;
  return d;
}

}  // namespace vx::wing_fea_mesh
