// Refuse allocations that cannot fit in this machine's memory.
//
// With overcommitting allocators a huge request may "succeed" and kill the
// process when touched. Sizes computed from user counts go through
// check_allocation first, which throws std::bad_alloc (MemoryError on the
// host) when count * element_size overflows or exceeds the physical memory
// or the process's address-space limit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx {

void check_allocation(std::uint64_t count, std::size_t element_size);

}  // namespace vx
