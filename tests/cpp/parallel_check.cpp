// Drives the parallel loops on the thread count given as the argument (set
// as OMP_NUM_THREADS) and writes one line per case:
//   first_error <message>   the error a serial loop over the items meets first
//   reduce <value>          a block-wise maximum combined in block order
//   pyramid_<case> <result> band_has_inverted_face_pyramid: "true", "false"
//                           or "error <message>"
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "volume_mesh/band_has_inverted_face_pyramid.h"

namespace {

// A flat k x k grid of quads at z = 0 and the same grid at z = 1.
struct Band {
  std::vector<double> lower, upper;
  std::vector<std::int64_t> offsets{0}, ids;
};

Band grid(int k) {
  Band b;
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) {
      b.lower.insert(b.lower.end(), {double(i), double(j), 0.0});
      b.upper.insert(b.upper.end(), {double(i), double(j), 1.0});
    }
  }
  for (int i = 0; i + 1 < k; ++i) {
    for (int j = 0; j + 1 < k; ++j) {
      const std::int64_t v = i * k + j;
      b.ids.insert(b.ids.end(), {v, v + k, v + k + 1, v + 1});
      b.offsets.push_back(static_cast<std::int64_t>(b.ids.size()));
    }
  }
  return b;
}

// Face f's cell turned inside out: its top corners pushed below the wall.
void invert(Band& b, std::size_t f) {
  for (std::int64_t p = b.offsets[f]; p < b.offsets[f + 1]; ++p) b.upper[3 * b.ids[p] + 2] = -1.0;
}

std::string pyramid(const Band& b) {
  try {
    const std::size_t n = b.lower.size() / 3;
    const bool r = vx::volume_mesh::band_has_inverted_face_pyramid(
        vx::volume_mesh::Vec3View(b.lower.data(), n), vx::volume_mesh::Vec3View(b.upper.data(), n),
        vx::volume_mesh::PackedView(b.offsets.data(), b.offsets.size(), b.ids.data(), b.ids.size()));
    return r ? "true" : "false";
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("OMP_NUM_THREADS", argv[1], 1);
  try {
    vx::parallel_for(100000, vx::kGrain, [](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (i == 30000 || i == 70000 || i == 99999) throw std::runtime_error("item " + std::to_string(i));
      }
    });
    std::cout << "first_error none\n";
  } catch (const std::exception& e) {
    std::cout << "first_error " << e.what() << "\n";
  }

  std::uint64_t x = 88172645463325252ull;
  std::vector<std::uint64_t> values(200000);
  for (auto& v : values) v = (x ^= x << 13, x ^= x >> 7, x ^= x << 17);
  const std::uint64_t top = vx::parallel_reduce(
      values.size(), vx::kGrain, std::uint64_t{0},
      [&](std::size_t begin, std::size_t end) {
        std::uint64_t m = 0;
        for (std::size_t i = begin; i < end; ++i) m = values[i] > m ? values[i] : m;
        return m;
      },
      [](std::uint64_t a, std::uint64_t b) { return b > a ? b : a; });
  std::cout << "reduce " << top << "\n";

  Band ok = grid(100);
  std::cout << "pyramid_valid " << pyramid(ok) << "\n";
  // An inverted cell before a bad id: a serial pass stops at the cell.
  Band early = grid(100);
  invert(early, 50);
  early.ids[4 * 9000 + 1] = 1000000;
  std::cout << "pyramid_inverted_first " << pyramid(early) << "\n";
  // A bad id before an inverted cell: the bad id is raised.
  Band late = grid(100);
  late.ids[4 * 50 + 2] = 2000000;
  invert(late, 9000);
  std::cout << "pyramid_bad_id_first " << pyramid(late) << "\n";
  return 0;
}
