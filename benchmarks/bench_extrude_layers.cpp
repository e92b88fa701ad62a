// Native driver of the layer-march benchmark: runs the engine with the
// library's native kernels on a raw surface file and prints the figures.
//
//   bench_extrude_layers SURFACE N d0 L AXIS|- DIFFUSE_START [SWEEPS RINGS]
//
// SURFACE: int64 n, F, nnz; float64 vertices (n*3); int64 offsets (F+1);
// int64 indices (nnz).
#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "volume_mesh/assemble_extruded_topology.h"
#include "volume_mesh/build_symmetry_plane_mask.h"
#include "volume_mesh/extrude_layers.h"
#include "volume_mesh/growth_law.h"
#include "volume_mesh/native_march_host.h"

using namespace vx;
using namespace vx::volume_mesh;

namespace {

// Seconds on the monotonic clock, whose epoch is arbitrary, so only differences of two calls mean
// anything.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Fills `v` with n elements taken straight from the file's bytes, in the host's byte order.
template <class T>
void read_into(std::ifstream& in, std::vector<T>& v, std::size_t n) {
  v.resize(n);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
}

// Peak resident memory of this process (VmHWM; getrusage's ru_maxrss would
// carry the parent's figure over the exec).
double rss_mib() {
  // VmHWM is given in kB, so dividing by 1024 yields MiB; 0 is returned where the line is not
  // found.
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line)) {
    // The rfind at position 0 is a prefix test; atof skips the blanks after the tag and stops at "
    // kB".
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  // The six positional arguments are required; SWEEPS and RINGS are optional and only taken
  // together.
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s SURFACE N d0 L AXIS|- DIFFUSE_START [SWEEPS RINGS]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  // Three int64 counts in turn: n vertices, F faces and nnz face indices.
  std::int64_t head[3];
  in.read(reinterpret_cast<char*>(head), sizeof head);
  Vec3Array vertices;
  Packed faces;
  read_into(in, vertices.xyz, static_cast<std::size_t>(3 * head[0]));
  read_into(in, faces.offsets, static_cast<std::size_t>(head[1] + 1));
  read_into(in, faces.indices, static_cast<std::size_t>(head[2]));
  // Peak memory once the surface is loaded, printed beside the final peak.
  const double rss_input = rss_mib();

  MarchSettings s;
  s.n_layers = std::atoll(argv[2]);
  s.first_step = std::atof(argv[3]);
  const double total = std::atof(argv[4]);
  const char* axis = argv[5];
  const double diffuse_start = std::atof(argv[6]);
  // With only SWEEPS given (argc 8), both are ignored and the settings' defaults stay.
  if (argc > 8) {
    s.hyperbolic_sweeps = std::atoll(argv[7]);
    s.neighbor_rings = std::atoll(argv[8]);
  }
  int axis_idx = -1;
  double decay = 0.0;
  try {
    // Throws vx::Error on settings it cannot solve, which the handler below reports.
    s.stretch_ratio = solve_growth_ratio(static_cast<double>(s.n_layers), total, s.first_step);
    if (std::strcmp(axis, "-") != 0) {
      // Only the first letter counts: 'x' gives 0, 'y' 1, 'z' 2.
      axis_idx = axis[0] - 'x';
      s.symmetry = true;
      s.axis_idx = axis_idx;
      s.symmetry_plane_mask = build_symmetry_plane_mask(vertices, axis_idx, nullptr);
      double m = 0.0;
      // For vertices spanning y from -3 to 2 with axis y, m is 3 and decay 1.5; the 1e-14 floor
      // keeps decay positive for a surface lying in the plane.
      for (std::size_t i = 0; i < vertices.rows(); ++i) m = std::max(m, std::fabs(vertices.row(i)[axis_idx]));
      decay = std::max(1e-14, 0.5 * m);
    }
    NativeMarchHost host(vertices, faces, diffuse_start, axis_idx, decay);
    // Set just before march_layers, so total_s covers that call alone, file reading excluded.
    s.t0 = now();
    MarchOutcome out = march_layers(s, host);
    const double total_s = now() - s.t0;
    // Reads the host's accumulated seconds for one timing key, indexed by the enum's value.
    auto T = [&](TimingKey k) { return host.t[static_cast<int>(k)]; };
    const double march = T(TimingKey::march_loop);
    const double smooth = T(TimingKey::smooth_node_normals_explicit);
    const double stencil = T(TimingKey::build_k_ring_neighbors) + T(TimingKey::build_neighbor_csr);
    const double measure = T(TimingKey::compute_layer_cell_volumes) + T(TimingKey::compute_layer_cell_centers) +
                           T(TimingKey::compute_layer_non_orthogonality);
    const auto N = static_cast<double>(s.n_layers);
    const auto attempts = static_cast<double>(out.stats.attempts);
    // The mesh-face figure comes from the layout's n_all where the mesh has a layout, else from
    // its face rows.
    std::printf(
        "nodes=%lld faces=%lld layers=%lld attempts=%lld cells=%lld mesh faces=%zu\n"
        "  setup %.2f s, march %.2f s, assembly %.2f s, total %.2f s\n"
        "  per layer %.3f s, per attempt %.3f s\n"
        "  march split: smoothing %.2f s (%.0f%%), stencils %.2f s, measurement %.2f s, rest %.2f s\n"
        "  stencil cache %.0f MiB; peak RSS %.0f MiB (input %.0f MiB)\n",
        static_cast<long long>(out.stats.nodes), static_cast<long long>(out.stats.faces),
        static_cast<long long>(s.n_layers), static_cast<long long>(out.stats.attempts),
        static_cast<long long>(out.stats.cells), out.mesh.layout ? out.mesh.layout->n_all : out.mesh.faces.rows(), T(TimingKey::orient_faces) + T(TimingKey::setup_front),
        march, T(TimingKey::assemble_topology), total_s, march / N, march / attempts, smooth,
        100.0 * smooth / march, stencil, measure, march - smooth - stencil - measure,
        static_cast<double>(host.stencil_bytes) / (1024.0 * 1024.0), rss_mib(), rss_input);
  } catch (const vx::Error& e) {
    // Engine errors exit with 1, kept apart from the usage exit of 2.
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
