// Counts the heap allocations of the test program it is linked into: the
// global operator new is replaced in allocation_count.cpp.
#pragma once

#include <cstdint>

namespace tamrel::testing {

std::uint64_t allocationCount();

}  // namespace tamrel::testing
