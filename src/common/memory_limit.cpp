#include "memory_limit.h"

#include <sys/resource.h>
#include <unistd.h>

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

}  // namespace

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
