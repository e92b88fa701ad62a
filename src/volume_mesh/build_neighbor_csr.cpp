#include "build_neighbor_csr.h"

#include <limits>
#include <string>

#include "front_checks.h"

namespace vx::vm {

NeighborStencil make_neighbor_stencil(const std::int64_t* offsets, std::size_t n_offsets,
                                      const std::int64_t* indices, std::size_t n_indices) {
  NeighborStencil st;
  if (n_offsets == 0) vx::value_error("a neighbour table needs at least one offset");
  const std::size_t n = n_offsets - 1;
  // Pack the rows densely: offsets restart at 0 and grow by each row's size.
  std::int64_t total = 0;
  std::int64_t lo = 0, hi = -1;
  st.offsets.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t start = offsets[i];
    const std::int64_t end = offsets[i + 1];
    if (start < end) {
      detail::check_range("neighbour", i, start, end, n_indices);
      std::int64_t rlo = indices[start], rhi = indices[start];
      for (std::int64_t p = start + 1; p < end; ++p) {
        rlo = indices[p] < rlo ? indices[p] : rlo;
        rhi = indices[p] > rhi ? indices[p] : rhi;
      }
      lo = rlo < lo ? rlo : lo;
      hi = rhi > hi ? rhi : hi;
      total += end - start;
    }
    st.offsets[i + 1] = total;
  }
  if (lo < 0) vx::value_error("negative neighbour id " + std::to_string(lo));
  st.id_end = hi + 1;
  st.narrow = hi <= std::numeric_limits<std::int32_t>::max();
  if (st.narrow)
    st.idx32.reserve(static_cast<std::size_t>(total));
  else
    st.idx64.reserve(static_cast<std::size_t>(total));
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t start = offsets[i];
    const std::int64_t end = offsets[i + 1];
    if (start >= end) continue;
    if (st.narrow)
      st.idx32.insert(st.idx32.end(), indices + start, indices + end);  // every id fits: checked above
    else
      st.idx64.insert(st.idx64.end(), indices + start, indices + end);
  }
  return st;
}

NeighborStencil make_neighbor_stencil(PackedView node_neighbors) {
  if (node_neighbors.n_offsets == 0) return NeighborStencil{};
  return make_neighbor_stencil(node_neighbors.offsets, node_neighbors.n_offsets, node_neighbors.indices,
                               node_neighbors.n_indices);
}

}  // namespace vx::vm
