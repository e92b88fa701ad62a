// Marches a surface given on standard input with the engine and the native
// kernels alone (NativeMarchHost) and writes the stacked points, one row a
// line as three hex floats.
//
//   march_check N d0 L DIFFUSE_START < surface
//
// The surface: a line "n F nnz", then n rows of three hex floats, then F + 1
// offsets and nnz indices, one integer a line.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/errors.h"
#include "volume_mesh/growth_law.h"
#include "volume_mesh/native_march_host.h"

using namespace vx::volume_mesh;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s N d0 L DIFFUSE_START < surface\n", argv[0]);
    return 2;
  }
  std::size_t n = 0, n_faces = 0, nnz = 0;
  std::cin >> n >> n_faces >> nnz;
  vx::Vec3Array vertices(n);
  std::string word;
  for (double& x : vertices.xyz) {
    std::cin >> word;
    x = std::strtod(word.c_str(), nullptr);
  }
  vx::Packed faces;
  faces.offsets.resize(n_faces + 1);
  faces.indices.resize(nnz);
  for (auto& o : faces.offsets) std::cin >> o;
  for (auto& i : faces.indices) std::cin >> i;

  MarchSettings s;
  s.n_layers = std::atoll(argv[1]);
  s.first_step = std::strtod(argv[2], nullptr);
  try {
    s.stretch_ratio = solve_growth_ratio(static_cast<double>(s.n_layers), std::strtod(argv[3], nullptr), s.first_step);
    NativeMarchHost host(vertices, faces, std::strtod(argv[4], nullptr), -1, 0.0);
    MarchOutcome out = march_layers(s, host);
    for (std::size_t r = 0; r < out.mesh.points.rows(); ++r) {
      const double* p = out.mesh.points.row(r);
      std::printf("%a %a %a\n", p[0], p[1], p[2]);
    }
  } catch (const vx::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
