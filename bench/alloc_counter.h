// Heap allocations made by this process through operator new (the bench binaries replace it).
#pragma once

#include <atomic>
#include <cstdint>

namespace bench {

extern std::atomic<uint64_t> heap_allocations;

}  // namespace bench
