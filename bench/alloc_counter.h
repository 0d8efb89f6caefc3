// Heap allocations made by this process through operator new (the bench binaries replace it).
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

namespace bench {

extern std::atomic<uint64_t> heap_allocations;

// Sets the counter "allocs_per_frame": allocations since `before`, per iteration.
void report_allocations(benchmark::State& state, uint64_t before);

}  // namespace bench
