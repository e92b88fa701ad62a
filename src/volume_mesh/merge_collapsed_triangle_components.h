// Merge open fans of triangles around one apex into larger polygons.
//
// Inputs:
//   in.n_faces      number of faces of the surface
//   in.tri_ids      ids of the faces with exactly three entries, ascending
//   in.tri_entries  their entries, 3 per triangle, in face order
//   target          polygons per fan; below 1 nothing is merged
//   callees         the face collapse (tolerance 1e-12) and the open-chain
//                   ordering, reached through the module namespace
// Output (plan):
//   items           one entry per output face, in order: f >= 0 copies
//                   input face f unchanged; -(r + 1) is the r-th result of
//                   callees.collapse (0-based over all collapse calls)
//   n_components    fans replaced
//   n_polygons      polygons put in their place
//
// Triangles sharing an edge form components (ordered by their smallest
// triangle id). A component of k triangles is replaced when one node (the
// apex: most occurrences, smallest id on ties) lies in all k, every
// triangle has exactly two other nodes, the edges counted once and not
// through the apex form one open chain of k + 1 nodes, min(target, k) < k,
// and every polygon still has three ids after the collapse. The chain is
// split into min(target, k) consecutive groups, larger groups first; each
// group becomes [apex, its s + 1 chain nodes]. The polygons stand at the
// place of the component's smallest triangle id.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "connectivity.h"

namespace vx::volume_mesh {

class FanMergeCallees {
 public:
  virtual ~FanMergeCallees() = default;
  // Collapse `poly` with tolerance 1e-12, keep the result as the next
  // result number and return its number of ids.
  virtual std::size_t collapse(std::span<const std::int64_t> poly) = 0;
  // Order `edges` into one open chain; false when there is none.
  virtual bool order_chain(std::span<const EdgeKey> edges, std::vector<std::int64_t>& chain) = 0;
};

struct FanMergeInput {
  std::size_t n_faces = 0;
  std::span<const std::int64_t> tri_ids;
  std::span<const std::int64_t> tri_entries;
};

struct FanMergePlan {
  std::vector<std::int64_t> items;
  std::int64_t n_components = 0;
  std::int64_t n_polygons = 0;
};

// Thrown when a chain step is the outer edge of no triangle of the fan
// (only a replaced chain function can give such a chain): the key looked up.
struct OuterEdgeNotFound {
  EdgeKey key;
};

void merge_collapsed_triangle_components(const FanMergeInput& in, std::int64_t target, FanMergeCallees& callees,
                                         FanMergePlan& plan);

}  // namespace vx::volume_mesh
