#include "build_k_ring_neighbors.h"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "front_checks.h"

namespace vx::vm {
namespace {

// Sorts ids[from ..] ascending. Ids that lie close together (the usual case:
// a k-ring on a mesh numbered block by block) go through a bitmap over the
// ids, which costs a pass over their id range instead of a comparison sort.
void sort_tail(std::vector<std::int64_t>& ids, std::size_t from, std::vector<std::uint64_t>& bits) {
  const std::size_t count = ids.size() - from;
  if (count < 2) return;
  std::int64_t lo = ids[from], hi = ids[from];
  for (std::size_t i = from; i < ids.size(); ++i) {
    lo = ids[i] < lo ? ids[i] : lo;
    hi = ids[i] > hi ? ids[i] : hi;
  }
  const std::size_t w0 = static_cast<std::size_t>(lo) / 64;
  const std::size_t w1 = static_cast<std::size_t>(hi) / 64;
  if (w1 - w0 > 2 * count) {
    std::sort(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.end());
    return;
  }
  for (std::size_t i = from; i < ids.size(); ++i)
    bits[static_cast<std::size_t>(ids[i]) / 64] |= std::uint64_t{1} << (ids[i] % 64);
  std::int64_t* dst = ids.data() + from;
  for (std::size_t w = w0; w <= w1; ++w) {
    std::uint64_t word = bits[w];
    bits[w] = 0;
    while (word != 0) {
      *dst++ = static_cast<std::int64_t>(64 * w) + std::countr_zero(word);
      word &= word - 1;
    }
  }
}

}  // namespace

Packed build_k_ring_neighbors(PackedView one_ring, std::int64_t k_rings) {
  if (k_rings < 1) vx::value_error("k_rings must be >= 1");
  const std::size_t n = one_ring.rows();
  const std::int64_t* off = one_ring.offsets;
  const std::int64_t* idx = one_ring.indices;
  Packed out;
  out.offsets.reserve(n + 1);

  if (k_rings == 1) {
    for (std::size_t v = 0; v < n; ++v) {
      const std::int64_t start = off[v];
      const std::int64_t end = off[v + 1];
      if (start < end) {
        detail::check_range("one_ring_neighbors", v, start, end, one_ring.n_indices);
        out.indices.insert(out.indices.end(), idx + start, idx + end);
      }
      out.end_row();
    }
    return out;
  }

  // Every id is expanded as a row once k_rings >= 2, so check them all first.
  for (std::size_t v = 0; v < n; ++v) {
    const std::int64_t start = off[v];
    const std::int64_t end = off[v + 1];
    if (start >= end) continue;
    detail::check_range("one_ring_neighbors", v, start, end, one_ring.n_indices);
    for (std::int64_t p = start; p < end; ++p) {
      if (idx[p] < 0) vx::value_error("negative neighbour id " + std::to_string(idx[p]));
      if (static_cast<std::uint64_t>(idx[p]) >= n) vx::index_error("list index out of range");
    }
  }

  // Breadth-first search per node; `seen[u] == v` marks u as visited from v.
  std::vector<std::int64_t> seen(n, -1);
  std::vector<std::uint64_t> bits((n + 63) / 64, 0);
  std::vector<std::int64_t> frontier, next;
  out.indices.reserve(n * 8);
  const std::size_t sample = n / 64;
  for (std::size_t v = 0; v < n; ++v) {
    if (v == sample && v >= 1024) {
      // Size the output from the rows so far, so that it grows once or twice
      // instead of doubling its way up (each doubling copies and faults in
      // everything written so far).
      const double per_row = static_cast<double>(out.indices.size()) / static_cast<double>(v);
      out.indices.reserve(static_cast<std::size_t>(per_row * static_cast<double>(n) * 1.05) + 64);
    }
    const std::int64_t self = static_cast<std::int64_t>(v);
    const std::size_t row_begin = out.indices.size();
    seen[v] = self;
    frontier.clear();
    for (std::int64_t p = off[v]; p < off[v + 1]; ++p) {
      const std::int64_t u = idx[p];
      if (seen[u] != self) {
        seen[u] = self;
        frontier.push_back(u);
      }
    }
    out.indices.insert(out.indices.end(), frontier.begin(), frontier.end());
    for (std::int64_t ring = 2; ring <= k_rings && !frontier.empty(); ++ring) {
      next.clear();
      for (std::int64_t u : frontier) {
        for (std::int64_t p = off[u]; p < off[u + 1]; ++p) {
          const std::int64_t w = idx[p];
          if (seen[w] != self) {
            seen[w] = self;
            next.push_back(w);
          }
        }
      }
      out.indices.insert(out.indices.end(), next.begin(), next.end());
      frontier.swap(next);
    }
    sort_tail(out.indices, row_begin, bits);
    out.end_row();
  }
  return out;
}

}  // namespace vx::vm
