#include "parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace vx::par {
namespace {

// Slot of the thread while it runs blocks of a loop, -1 otherwise.
thread_local int t_worker = -1;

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

void work_through(Job& job, int slot) {
  t_worker = slot;
  std::size_t done = 0;
  for (;;) {
    const std::size_t b = job.next.fetch_add(1, std::memory_order_relaxed);
    if (b >= job.n_blocks) break;
    job.run(job.ctx, b);
    ++done;
  }
  t_worker = -1;
  if (done) job.finished.fetch_add(done, std::memory_order_acq_rel);
}

// Sleeping helper threads, started on first use (again in a forked child,
// which has none of its parent's threads). They never stop; they block all
// signals, so that Ctrl-C reaches the host's main thread.
class Pool {
 public:
  explicit Pool(int helpers) : pid_(getpid()) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (int i = 0; i < helpers; ++i) std::thread([this] { loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    helpers_ = helpers;
  }

  pid_t pid() const { return pid_; }
  int helpers() const { return helpers_; }

  void post(const std::shared_ptr<Job>& job) {
    {
      std::lock_guard<std::mutex> lock(m_);
      job_ = job;
      ++generation_;
    }
    generation_seen_.store(generation_, std::memory_order_release);
    cv_.notify_all();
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
      for (int i = 0; i < 4000 && generation_seen_.load(std::memory_order_acquire) == seen; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return generation_ != seen; });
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
  std::atomic<std::uint64_t> generation_seen_{0};
};

Pool* g_pool = nullptr;
std::mutex g_pool_mutex;

Pool& pool_for(int threads) {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  // A forked child or a larger thread count gets a new pool; the old one is
  // left as it is (its threads, if any, keep sleeping).
  if (g_pool == nullptr || g_pool->pid() != getpid() || g_pool->helpers() < threads - 1) {
    g_pool = new Pool(threads - 1);
  }
  return *g_pool;
}

int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

int thread_count() {
  // Inside a loop body every worker already has its share.
  if (t_worker >= 0) return 1;
  if (const char* env = std::getenv("OMP_NUM_THREADS")) {
    // The first entry of the list, as OpenMP runtimes read it.
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && n > 0) return static_cast<int>(std::min<long>(n, 1024));
  }
  return usable_cores();
}

int worker_index() { return t_worker > 0 ? t_worker : 0; }

namespace detail {

void run_blocks(std::size_t n_blocks, int threads, void (*run)(void*, std::size_t), void* ctx) {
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
}  // namespace vx::par
