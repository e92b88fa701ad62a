#include "wing_fea_mesh/mesh_memory_estimate.h"

#include <algorithm>
#include <cmath>

#include "wing_fea_mesh/node_registry.h"

namespace vx::wing_fea_mesh {
namespace {

// Counts go through doubles: products of counts a host may have made huge
// cannot overflow, and an estimate needs no more than 53 bits.
constexpr double kLimit = 4611686018427387904.0;  // 2^62

// Decimal digits of a non-negative count.
double digits(double n) { return n < 10.0 ? 1.0 : std::floor(std::log10(n)) + 1.0; }

// Widest ".12f" text of a coordinate no larger than `max_abs` in magnitude:
// sign, integer digits, point and twelve decimals.
double fixed12_width(double max_abs) {
  const double integer = std::isfinite(max_abs) ? std::floor(max_abs) : 1e308;
  return 1.0 + digits(integer) + 1.0 + 12.0;
}

}  // namespace

MeshMemoryEstimate estimate_mesh_memory(const WingboxGrid& g, double max_abs_coordinate) {
  const double S = static_cast<double>(g.n_stations), ns = static_cast<double>(g.n_spars);
  const double R = static_cast<double>(g.per_rib), P = static_cast<double>(g.per_spar);
  const double V = static_cast<double>(g.vertical), T = static_cast<double>(g.span_nodes);
  const double C = static_cast<double>(g.chord_nodes);
  const auto pos = [](double n) { return std::max(n, 0.0); };

  // Counts, as build_wingbox_shell_mesh makes them.
  const double registrations = pos((S - 1) * (ns - 1) * (V + 1) * (R + 1) + ns * (S - 1) * (V + 1) * (P + 1) + 2 * T * C);
  const double elements = pos((S - 1) * (ns - 1) * V * R) + pos(ns * (S - 1) * V * P) + 2 * pos((T - 1) * (C - 1));
  // Both skin grids, the inner rows of every rib web and of every spar web,
  // less the inner points where a rib web meets a spar web.
  const double nodes = pos(2 * T * C + (V - 1) * ((S - 1) * C + ns * T - ns * (S - 1)));
  const double root_nodes = pos(2 * C + (V - 1) * ns);

  const double traces = 2 * S * C * 3 * 8;
  const double skin_grids = 2 * T * C * 3 * 8 + 2 * T * C * 8;  // coordinates and node-id tables
  const double panel = (V + 1) * (std::max(R, P) + 1) * 8;
  const double tables = registrations * 3 * 8 + elements * 4 * 8;  // node rows reserved per registration
  const double registry = registrations < 0x1p50
                              ? static_cast<double>(NodeRegistry::table_bytes(static_cast<std::size_t>(registrations)))
                              : 128 * registrations;

  // The larger of the two files' text: bulk data (GRID, CQUAD4 and SPC cards)
  // or Tecplot (".12g" coordinates, at most 19 characters each, and ids).
  const double dn = digits(nodes), de = digits(elements);
  const double bdf = 4096 + nodes * (5 + dn + 2 + 3 * fixed12_width(max_abs_coordinate) + 2 + 1) +
                     elements * (7 + de + 2 + 4 * (1 + dn) + 1) + root_nodes * (18 + dn);
  const double dat = 4096 + nodes * (3 * 19 + 3) + elements * 4 * (1 + dn);
  const double text = 3 * std::max(bdf, dat);

  const double registering = traces + skin_grids + panel + tables + registry;
  const double writing = traces + tables + root_nodes * 8 + text;
  const double bytes = std::max(registering, writing);
  const auto clip = [](double n) { return static_cast<std::int64_t>(std::min(n, kLimit)); };
  return {clip(nodes), clip(elements), bytes < kLimit ? static_cast<std::int64_t>(bytes) : -1};
}

}  // namespace vx::wing_fea_mesh
