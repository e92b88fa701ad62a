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

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vx::detail {

// Slot of the thread while it runs blocks of a loop, -1 otherwise.
inline thread_local int t_worker = -1;

// One loop handed to the pool. Helpers hold it by shared pointer, so one
// that wakes after the loop has returned finds no block left and lets go;
// `ctx` is only touched for a block taken while the loop still runs.
struct Job {
  std::size_t n_blocks = 0;
  int threads = 1;
  void (*run)(void*, std::size_t) = nullptr;
  void* ctx = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<int> slots{1};  // slot 0 is the calling thread
};

inline void work_through(Job& job, int slot) {
  t_worker = slot;
  for (;;) {
    const std::size_t b = job.next.fetch_add(1, std::memory_order_relaxed);
    if (b >= job.n_blocks) break;
    job.run(job.ctx, b);
    job.finished.fetch_add(1, std::memory_order_acq_rel);
  }
  t_worker = -1;
}

// Sleeping helper threads, started on first use (again in a forked child,
// which has none of its parent's threads). They never stop; they block all
// signals, so that Ctrl-C reaches the host's main thread.
class Pool {
 public:
  Pool() : pid_(getpid()) {}

  pid_t pid() const { return pid_; }

  // At least `helpers` threads (fewer when the system refuses more: loops
  // then run with the ones there are).
  void grow(int helpers) {
    if (helpers_ >= helpers) return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      for (; helpers_ < helpers; ++helpers_) std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void post(const std::shared_ptr<Job>& job) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(m_);
      job_ = job;
      ++generation_;
      generation_seen_.store(generation_, std::memory_order_release);
      wake = sleepers_ > 0;
    }
    // Helpers still spinning see the new generation without a system call.
    if (wake) cv_.notify_all();
  }

  void retire() {
    std::lock_guard<std::mutex> lock(m_);
    job_.reset();
  }

 private:
  void loop() {
    std::uint64_t seen = 0;
    for (;;) {
      // A short spin first: loops come in quick succession during a march.
      for (int i = 0; i < 5000 && generation_seen_.load(std::memory_order_acquire) == seen; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(m_);
        ++sleepers_;
        cv_.wait(lock, [&] { return generation_ != seen; });
        --sleepers_;
        seen = generation_;
        job = job_;
      }
      if (!job) continue;
      const int slot = job->slots.fetch_add(1, std::memory_order_relaxed);
      if (slot < job->threads) work_through(*job, slot);
    }
  }

  pid_t pid_;
  int helpers_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<Job> job_;
  std::uint64_t generation_ = 0;
  int sleepers_ = 0;
  std::atomic<std::uint64_t> generation_seen_{0};
};

inline Pool* g_pool = nullptr;
inline std::mutex g_pool_mutex;

inline Pool& pool_for(int threads) {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  // A forked child gets a pool of its own; the parent's (whose threads the
  // child does not have) is left untouched.
  if (g_pool == nullptr || g_pool->pid() != getpid()) g_pool = new Pool();
  g_pool->grow(threads - 1);
  return *g_pool;
}

inline int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace vx::detail

namespace vx {

inline int thread_count() {
  // Inside a loop body every worker already has its share.
  if (detail::t_worker >= 0) return 1;
  if (const char* env = std::getenv("OMP_NUM_THREADS")) {
    // The first entry of the list, as OpenMP runtimes read it.
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && n > 0) return static_cast<int>(std::min<long>(n, 1024));
  }
  return detail::usable_cores();
}

inline int worker_index() { return detail::t_worker > 0 ? detail::t_worker : 0; }

namespace detail {

inline void run_blocks(std::size_t n_blocks, int threads, void (*run)(void*, std::size_t), void* ctx) {
  auto job = std::make_shared<Job>();
  job->n_blocks = n_blocks;
  job->threads = threads;
  job->run = run;
  job->ctx = ctx;
  Pool& pool = pool_for(threads);
  pool.post(job);
  work_through(*job, 0);
  // Blocks taken by helpers may still be running: wait for those only.
  for (int spins = 0; job->finished.load(std::memory_order_acquire) < n_blocks; ++spins) {
    if (spins > 2000) std::this_thread::yield();
  }
  pool.retire();
}

}  // namespace detail

// Loops shorter than this run on the calling thread: a few thousand light
// items cost less than handing them out.
inline constexpr std::size_t kGrain = 4096;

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

}  // namespace vx
