// Node registry of one wingbox mesh: points whose coordinates agree after
// rounding to ten decimals (rint(c * 1e10) / 1e10, ties to even) are one
// node; -0.0 and 0.0 key alike. Ids are dense from 1 in order of first
// registration, and a node keeps the unrounded coordinates it was first
// registered with.
//
//   NodeRegistry reg(xyz_out);  // appends new nodes to xyz_out (n, 3)
//   int64 id = reg.add(x, y, z);
//
// A registry made for many expected nodes clears a table of gigabytes
// first; it calls `stop` between blocks of it (common/stop_check.h).
#pragma once

#include <cstdint>
#include <vector>

#include "common/stop_check.h"

namespace vx::wing_fea_mesh {

class NodeRegistry {
 public:
  explicit NodeRegistry(std::vector<double>& xyz, std::size_t expected_nodes = 0, StopCheck stop = never_stop);
  std::int64_t add(double x, double y, double z);
  std::int64_t add(const double* p) { return add(p[0], p[1], p[2]); }
  // Bytes of the table a registry made for `expected_nodes` holds.
  static std::size_t table_bytes(std::size_t expected_nodes);

 private:
  struct Slot {
    double key[3];
    std::int64_t id;  // 0: empty
  };
  void grow();

  std::vector<double>& xyz_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// The registry key of one coordinate: rint(c * 1e10) / 1e10, -0.0 as 0.0.
double node_key(double c);

}  // namespace vx::wing_fea_mesh
