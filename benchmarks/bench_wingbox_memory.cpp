// Native driver of the wingbox memory benchmark: the peak-memory estimate
// that generate_wing_fea_mesh checks before its rib stations, for one set of
// controls and one wing surface.
//
//   bench_wingbox_memory N_RIBS N_SPARS TOTAL_ELEMENTS_TARGET MAX_ABS_COORDINATE STATION_ROWS
//
// Prints one line: span stations, chord nodes, skin rows, nodes, elements
// and the estimated bytes, separated by blanks.
#include <cstdio>
#include <cstdlib>

#include "wing_fea_mesh/mesh_memory_estimate.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s N_RIBS N_SPARS TOTAL_ELEMENTS_TARGET MAX_ABS_COORDINATE STATION_ROWS\n", argv[0]);
    return 2;
  }
  using namespace vx::wing_fea_mesh;
  const WingboxGrid g = wingbox_grid_for(std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]));
  const MeshMemoryEstimate e = estimate_mesh_memory(g, std::strtod(argv[4], nullptr), std::atoll(argv[5]));
  std::printf("%lld %lld %lld %lld %lld %lld\n", static_cast<long long>(g.n_stations),
              static_cast<long long>(g.chord_nodes), static_cast<long long>(g.span_nodes),
              static_cast<long long>(e.nodes), static_cast<long long>(e.elements), static_cast<long long>(e.bytes));
  return 0;
}
