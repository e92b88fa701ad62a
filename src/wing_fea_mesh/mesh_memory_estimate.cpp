#include "wing_fea_mesh/mesh_memory_estimate.h"

#include <algorithm>
#include <cmath>

#include "common/text_sink.h"
#include "formats/nastran_bdf.h"
#include "formats/tecplot_dat.h"
#include "wing_fea_mesh/node_registry.h"
#include "wing_fea_mesh/resolve_element_distribution.h"

namespace vx::wing_fea_mesh {
namespace {

// Counts go through doubles: products of counts a host may have made huge
// cannot overflow, and an estimate needs no more than 53 bits.
constexpr double kLimit = 4611686018427387904.0;  // 2^62

}  // namespace

WingboxGrid wingbox_grid_for(std::int32_t n_ribs, std::int32_t n_spars, std::int32_t total_elements_target) {
  const ElementDistribution d = resolve_element_distribution(n_ribs, n_spars, total_elements_target);
  WingboxGrid g{};
  g.n_stations = std::int64_t{n_ribs} + 1;
  g.n_spars = n_spars;
  g.per_rib = d.elements_per_rib;
  g.per_spar = d.elements_per_spar;
  g.vertical = d.elements_vertical;
  // At most 2^31 spars times a few ten thousand elements: well inside 64 bits.
  g.chord_nodes = (g.n_spars - 1) * g.per_rib + 1;
  g.span_nodes = std::int64_t{n_ribs} * g.per_spar + 1;
  return g;
}

MeshMemoryEstimate estimate_mesh_memory(const WingboxGrid& g, double max_abs_coordinate, std::int64_t station_rows,
                                        bool text_kept) {
  const double S = static_cast<double>(g.n_stations), ns = static_cast<double>(g.n_spars);
  const double R = static_cast<double>(g.per_rib), P = static_cast<double>(g.per_spar);
  const double V = static_cast<double>(g.vertical), T = static_cast<double>(g.span_nodes);
  const double C = static_cast<double>(g.chord_nodes);
  const double cut_rows = static_cast<double>(std::max<std::int64_t>(station_rows, 0));
  const auto pos = [](double n) { return std::max(n, 0.0); };

  // Counts, as build_wingbox_shell_mesh makes them.
  const double registrations = pos((S - 1) * (ns - 1) * (V + 1) * (R + 1) + ns * (S - 1) * (V + 1) * (P + 1) + 2 * T * C);
  const double elements = pos((S - 1) * (ns - 1) * V * R) + pos(ns * (S - 1) * V * P) + 2 * pos((T - 1) * (C - 1));
  // Both skin grids, the inner rows of every rib web and of every spar web,
  // less the inner points where a rib web meets a spar web.
  const double nodes = pos(2 * T * C + (V - 1) * ((S - 1) * C + ns * T - ns * (S - 1)));
  const double root_nodes = pos(2 * C + (V - 1) * ns);

  // The rib stations: while they are placed, the even spacings around a
  // break, the stations and their host array; afterwards the host array and
  // the span stations; at the end the result's list of host floats.
  const double placing_stations = 4 * 8 * S;
  const double stations = 2 * 8 * S;
  const double result = 40 * S;
  const double traces = 2 * S * C * 3 * 8;
  // One station at a time: its cut of the fourteen-column table, the row
  // list grown by doubling.
  const double station_cut = cut_rows * (14 * 8 + 16);
  const double skin_grids = 2 * T * C * 3 * 8 + 2 * T * C * 8;  // coordinates and node-id tables
  const double panel = (V + 1) * (std::max(R, P) + 1) * 8;
  // Node rows reserved per registration; root ids grown by doubling.
  const double mesh = registrations * 3 * 8 + elements * 4 * 8 + root_nodes * 2 * 8;
  const double registry = registrations < 0x1p50
                              ? static_cast<double>(NodeRegistry::table_bytes(static_cast<std::size_t>(registrations)))
                              : 128 * registrations;

  // The file text, each file's room reserved at once by its writer and
  // freed once the file is written to its temporary: the larger of the two,
  // plus the one line buffer that fills it. A file kept in memory until the
  // commit (no temporary beside it) is copied while its room is still held,
  // and the other file's text is made beside that copy: three times the
  // larger then.
  const double bdf = formats::nastran_bdf_size_bound(nodes, elements, root_nodes, max_abs_coordinate);
  const double dat = formats::tecplot_dat_size_bound(nodes, elements);
  const double text = (text_kept ? 3 : 1) * std::max(bdf, dat) + static_cast<double>(TextBuffer::kDefaultChunk + 4096);

  const double kept = stations + traces;
  const double tables = std::max({placing_stations, kept + station_cut, kept + skin_grids + panel + mesh + registry,
                                  kept + mesh + text, kept + mesh + result});
  // Beside its tables the run takes host objects, the allocator's headers
  // and the page rounding of every table: measured at about a megabyte in a
  // gigabyte, allowed for four times over.
  const double bytes = tables + tables / 256 + 4.0 * (1 << 20);
  const auto clip = [](double n) { return static_cast<std::int64_t>(std::min(n, kLimit)); };
  return {clip(nodes), clip(elements), bytes < kLimit ? static_cast<std::int64_t>(bytes) : -1};
}

}  // namespace vx::wing_fea_mesh
