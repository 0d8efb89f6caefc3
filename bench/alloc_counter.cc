/*
 * Counts heap allocations by replacing the global operator new and delete for the whole program.
 * Each operator new here goes through one helper, which raises a shared atomic counter and then
 * takes the memory from the C allocator; each delete hands it back with free and leaves the
 * counter alone. A benchmark reads the counter before its loop and passes that value to the report
 * function afterwards, which turns the difference into a per-iteration figure.
 */
#include "alloc_counter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace bench {

std::atomic<uint64_t> heap_allocations{0};

void report_allocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(heap_allocations.load() - before) /
                         static_cast<double>(state.iterations()));
}

}  // namespace bench

namespace {

void* counted_allocation(std::size_t size, std::size_t alignment) {
  bench::heap_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken below for a failed allocation.
  if (size == 0) size = 1;
  // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes at alignment 64
  // become 128. free accepts memory from either branch.
  void* memory =
      alignment <= alignof(std::max_align_t)
          ? std::malloc(size)
          : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_allocation(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size) {
  return counted_allocation(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted_allocation(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted_allocation(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}
