#include "build_k_ring_neighbors.h"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "front_checks.h"

namespace vx::volume_mesh {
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
  // Nodes go in waves of blocks: the blocks of a wave search in parallel,
  // each into its own rows, and are appended in node order, so the table is
  // the same for any thread count and never held twice.
  struct Block {
    std::vector<std::int64_t> rows, sizes;
  };
  struct Scratch {
    std::vector<std::int64_t> seen, frontier, next;
    std::vector<std::uint64_t> bits;
  };
  const int threads = thread_count();
  std::vector<Scratch> scratch(static_cast<std::size_t>(threads));
  const std::size_t block = 2048;
  const std::size_t wave = block * 4 * static_cast<std::size_t>(threads);
  std::vector<Block> blocks((wave + block - 1) / block);
  out.indices.reserve(n * 8);
  // Room for a block's rows up front: k rings of a surface hold about
  // degree * k (k + 1) / 2 nodes, and growing a large buffer on a worker
  // (a fresh mapping each time it doubles) stalls every other thread.
  const double degree = n ? static_cast<double>(one_ring.n_indices) / static_cast<double>(n) : 0.0;
  const double ring_nodes = std::min(static_cast<double>(n), 1.1 * degree * 0.5 * static_cast<double>(k_rings) *
                                                               (static_cast<double>(k_rings) + 1.0));
  for (std::size_t w0 = 0; w0 < n; w0 += wave) {
    const std::size_t w1 = std::min(n, w0 + wave);
    parallel_blocks(w1 - w0, block, [&](std::size_t b0, std::size_t b1) {
      Scratch& t = scratch[static_cast<std::size_t>(worker_index())];
      if (t.seen.empty()) {
        t.seen.assign(n, -1);
        t.bits.assign((n + 63) / 64, 0);
      }
      Block& mine = blocks[b0 / block];
      mine.rows.clear();
      mine.sizes.clear();
      mine.rows.reserve(static_cast<std::size_t>(ring_nodes * static_cast<double>(b1 - b0)) + 64);
      for (std::size_t v = w0 + b0; v < w0 + b1; ++v) {
        const std::int64_t self = static_cast<std::int64_t>(v);
        const std::size_t row_begin = mine.rows.size();
        t.seen[v] = self;
        t.frontier.clear();
        for (std::int64_t p = off[v]; p < off[v + 1]; ++p) {
          const std::int64_t u = idx[p];
          if (t.seen[u] != self) {
            t.seen[u] = self;
            t.frontier.push_back(u);
          }
        }
        mine.rows.insert(mine.rows.end(), t.frontier.begin(), t.frontier.end());
        for (std::int64_t ring = 2; ring <= k_rings && !t.frontier.empty(); ++ring) {
          t.next.clear();
          for (std::int64_t u : t.frontier) {
            for (std::int64_t p = off[u]; p < off[u + 1]; ++p) {
              const std::int64_t x = idx[p];
              if (t.seen[x] != self) {
                t.seen[x] = self;
                t.next.push_back(x);
              }
            }
          }
          mine.rows.insert(mine.rows.end(), t.next.begin(), t.next.end());
          t.frontier.swap(t.next);
        }
        sort_tail(mine.rows, row_begin, t.bits);
        mine.sizes.push_back(static_cast<std::int64_t>(mine.rows.size() - row_begin));
      }
    });
    if (w0 == 0 && w1 < n) {
      // Size the output from the first wave, so that it grows once or twice
      // instead of doubling its way up (each doubling copies and faults in
      // everything written so far).
      std::size_t so_far = 0;
      for (const Block& b : blocks) so_far += b.rows.size();
      const double per_row = static_cast<double>(so_far) / static_cast<double>(w1);
      out.indices.reserve(static_cast<std::size_t>(per_row * static_cast<double>(n) * 1.05) + 64);
    }
    std::size_t wave_ids = 0;
    for (std::size_t b = 0; b * block < w1 - w0; ++b) wave_ids += blocks[b].rows.size();
    // Past the estimate, grow by half again rather than wave by wave.
    const std::size_t need = out.indices.size() + wave_ids;
    if (out.indices.capacity() < need) out.indices.reserve(std::max(need, out.indices.capacity() / 2 * 3));
    for (std::size_t b = 0; b * block < w1 - w0; ++b) {
      out.indices.insert(out.indices.end(), blocks[b].rows.begin(), blocks[b].rows.end());
      for (std::int64_t size : blocks[b].sizes) out.offsets.push_back(out.offsets.back() + size);
    }
  }
  return out;
}

}  // namespace vx::volume_mesh
