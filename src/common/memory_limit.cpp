#include "memory_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <new>

namespace vx {
namespace {

std::uint64_t physical_memory() {
  static const std::uint64_t bytes = [] {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return ~std::uint64_t{0};
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  }();
  return bytes;
}

// MemAvailable of /proc/meminfo in bytes; the physical memory where the
// kernel does not report it.
std::uint64_t available_memory() {
  std::uint64_t bytes = physical_memory();
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        bytes = static_cast<std::uint64_t>(kib) * 1024;
        break;
      }
    std::fclose(f);
  }
  return bytes;
}

// The address space this process has mapped now (first field of
// /proc/self/statm, in pages); 0 where it cannot be read.
std::uint64_t mapped_bytes() {
  unsigned long long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
}

}  // namespace

MemoryHeadroom memory_headroom() {
  MemoryHeadroom h{available_memory(), false};
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t mapped = mapped_bytes();
    const std::uint64_t left = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
    if (left < h.bytes) h = {left, true};
  }
  return h;
}

void check_allocation(std::uint64_t count, std::size_t element_size) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(element_size), &bytes)) throw std::bad_alloc();
  if (bytes > physical_memory()) throw std::bad_alloc();
  // The address-space limit of this process, when one is set.
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && bytes > limit.rlim_cur)
    throw std::bad_alloc();
}

}  // namespace vx
