// Counts every heap allocation of the program it is linked into: the global
// operator new is replaced in allocation_counter.cpp.
#pragma once

#include <cstdint>

namespace tamrel::bench {

std::uint64_t allocationCount();

}  // namespace tamrel::bench
