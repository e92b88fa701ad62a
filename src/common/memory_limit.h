// Refuse allocations that cannot fit in this machine's memory.
//
// With overcommitting allocators a huge request may "succeed" and kill the
// process when touched. Sizes computed from user counts go through
// check_allocation first, which throws std::bad_alloc (MemoryError on the
// host) when count * element_size overflows or exceeds the physical memory
// or the process's address-space limit.
//
// memory_headroom() tells a computation sized from user counts, before it
// starts, how many more bytes it may take: the memory the system reports
// available (MemAvailable on Linux, the physical memory elsewhere) and, under
// an address-space limit, what that limit leaves beyond the current mappings,
// whichever is smaller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx {

void check_allocation(std::uint64_t count, std::size_t element_size);

struct MemoryHeadroom {
  std::uint64_t bytes;
  bool address_space_limit;  // the limit, not the available memory, is the smaller
};
MemoryHeadroom memory_headroom();

}  // namespace vx
