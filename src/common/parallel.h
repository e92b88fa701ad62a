// Data-parallel loops for the native stretches of the volume road.
//
//   thread_count()                  -> threads a loop may use: OMP_NUM_THREADS
//                                      when set, all usable cores otherwise
//   worker_index()                  -> 0 .. thread_count() - 1: which worker
//                                      runs the current block (0 outside
//                                      loops), for per-thread scratch space
//   parallel_blocks(n, block, body)  body(begin, end) over [0, n) cut into
//                                      blocks of `block` items
//   parallel_for(n, grain, body)     the same with blocks sized for the
//                                      thread count; fewer than `grain`
//                                      items run on the calling thread
//   parallel_reduce(n, grain, init, body, combine)
//                                    body(begin, end) -> partial result of a
//                                    block; partials combined with
//                                    `combine` in block order from `init`
//
// The calling thread works through the blocks itself, helped by whichever
// pool threads are free: it never waits for a helper that has not started
// (on a busy machine a loop degrades to the serial speed instead of waiting
// for every thread to be scheduled), only for blocks already taken.
//
// Bodies run on worker threads: they must touch no Python object and call
// nothing late-bound, and what a body writes must depend on its own range
// only, so that the result is the same for any thread count.
//
// Errors: each block stops at its first error and, once all blocks are
// done, the error of the lowest block is rethrown: the one a serial run over
// [0, n) meets first, since blocks are ascending and each stops where the
// serial run would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <vector>

namespace vx::par {

int thread_count();
int worker_index();

// Loops shorter than this run on the calling thread: a few thousand light
// items cost less than handing them out.
inline constexpr std::size_t kGrain = 4096;

namespace detail {

// Runs run(ctx, b) for b in [0, n_blocks) on the calling thread and up to
// threads - 1 pool threads; returns once every block has finished.
void run_blocks(std::size_t n_blocks, int threads, void (*run)(void*, std::size_t), void* ctx);

}  // namespace detail

template <class Body>
void parallel_blocks(std::size_t n, std::size_t block, Body&& body) {
  if (block == 0) block = 1;
  const std::size_t n_blocks = (n + block - 1) / block;
  const int threads = n_blocks > 1 ? thread_count() : 1;
  if (threads <= 1) {
    for (std::size_t b = 0; b < n_blocks; ++b) body(b * block, std::min(n, (b + 1) * block));
    return;
  }
  struct Ctx {
    Body& body;
    std::size_t n, block;
    std::vector<std::exception_ptr> errors;
  } ctx{body, n, block, std::vector<std::exception_ptr>(n_blocks)};
  detail::run_blocks(
      n_blocks, threads,
      [](void* p, std::size_t b) {
        Ctx& c = *static_cast<Ctx*>(p);
        try {
          c.body(b * c.block, std::min(c.n, (b + 1) * c.block));
        } catch (...) {
          c.errors[b] = std::current_exception();
        }
      },
      &ctx);
  for (auto& e : ctx.errors) {
    if (e) std::rethrow_exception(e);
  }
}

namespace detail {

// Blocks of at least `grain` / 4 items, about eight per thread (so a thread
// that starts late leaves its share to the others), on multiples of 8 so
// that kernels working in groups of rows see the same groups.
inline std::size_t block_size(std::size_t n, std::size_t grain, int threads) {
  std::size_t per = (n + 8 * static_cast<std::size_t>(threads) - 1) / (8 * static_cast<std::size_t>(threads));
  per = std::max(per, grain / 4);
  return (per + 7) / 8 * 8;
}

}  // namespace detail

template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
  const int threads = n >= grain && n > 1 ? thread_count() : 1;
  if (threads <= 1) {
    body(std::size_t{0}, n);
    return;
  }
  parallel_blocks(n, detail::block_size(n, grain, threads), body);
}

template <class T, class Body, class Combine>
T parallel_reduce(std::size_t n, std::size_t grain, T init, Body&& body, Combine&& combine) {
  const int threads = n >= grain && n > 1 ? thread_count() : 1;
  if (threads <= 1) return combine(init, body(std::size_t{0}, n));
  const std::size_t per = detail::block_size(n, grain, threads);
  std::vector<T> partial((n + per - 1) / per, init);
  parallel_blocks(n, per, [&](std::size_t begin, std::size_t end) { partial[begin / per] = body(begin, end); });
  for (const T& p : partial) init = combine(init, p);
  return init;
}

}  // namespace vx::par
