// Edge connectivity of a polygon surface (the connectivity bundle).
//
// Edges are undirected and keyed (smaller id, larger id); a self edge (both
// ends the same node) has the key (a, a). Edge ids are dense, in order of
// first encounter when walking the faces in order and each face's edges
// from entry i to entry i + 1 (wrapping).
//
//   node_to_faces  n_nodes rows: row v lists face f once per occurrence of v
//                  in f (non-decreasing)
//   unique_edges   E keys, edge id -> (a, b), a <= b
//   node_to_edges  n_nodes rows: row v lists the edges with v as an end in
//                  increasing order (a self edge twice)
//   face_to_edges  F rows: entry i of row f is the id of edge i of face f
//   edge_to_faces  E rows: row e lists face f once per walk of e by f
//                  (non-decreasing); 1 entry = open boundary, 2 = shared,
//                  3 or more = non-manifold
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/packed.h"

namespace vx::volume_mesh {

using EdgeKey = std::array<std::int64_t, 2>;

struct Connectivity {
  Packed node_to_faces;
  std::vector<EdgeKey> unique_edges;
  Packed node_to_edges;
  Packed face_to_edges;
  Packed edge_to_faces;
};

}  // namespace vx::volume_mesh
