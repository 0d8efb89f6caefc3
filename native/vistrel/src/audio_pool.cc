/*
 * Hands out fixed-size byte slots for audio frames and takes them back, with no slot allocation
 * after the pool is built. A mutex-guarded list of free indices decides who owns a cell: whoever
 * pops an index uses that cell without locking until the index is pushed back. While leased, a
 * cell holds a shared pointer to its own pool, and ending the lease removes it, so the pool
 * outlives its handle as long as a frame is in use.
 */
#include "audio_pool.h"

#include <cstring>
#include <limits>
#include <utility>

#include "napi/napi.h"

namespace vistrel {

using audio_pool_error::FrameOverflow;
using audio_pool_error::InvalidCapacity;
using audio_pool_error::SlotTooLarge;
using audio_pool_error::ZeroBytesPerSlot;

std::expected<MacAudioFramePool, AudioPoolError> MacAudioFramePool::create(
    std::size_t capacity, std::size_t bytes_per_slot) {
  if (capacity == 0) return std::unexpected(InvalidCapacity{});
  if (bytes_per_slot == 0) return std::unexpected(ZeroBytesPerSlot{});
  if (bytes_per_slot > MAX_FRAME_BYTES_PER_SLOT) {
    return std::unexpected(SlotTooLarge{bytes_per_slot});
  }
  // Refused before anything is allocated: the slot indices are counted in 32 bits.
  if (capacity > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(InvalidCapacity{});
  }

  auto inner = std::make_shared<MacAudioFramePoolInner>();
  inner->slots.reserve(capacity);
  for (std::size_t i = 0; i < capacity; ++i) {
    inner->slots.push_back(PoolSlotCell{
        .bytes = std::make_unique<std::uint8_t[]>(bytes_per_slot),  // zero-filled
        .len = bytes_per_slot,
        .index = i,
        .leased_from = nullptr,
        .filled_len = 0,
        .header = {},
    });
  }
  NAPI_ASSERT(inner->slots.size() == capacity);
  // Room for every index, so giving a slot back never allocates.
  inner->free.reserve(capacity);
  // Leases pop from the back, so a new pool of 16 slots hands out index 15 first.
  for (std::size_t i = 0; i < capacity; ++i) inner->free.push_back(i);
  // Neither cast loses bits: capacity was checked against the 32-bit maximum, and a slot has at
  // most 8192 bytes.
  inner->capacity = static_cast<std::uint32_t>(capacity);
  inner->bytes_per_slot = static_cast<std::uint32_t>(bytes_per_slot);
  return MacAudioFramePool{std::move(inner)};
}

std::optional<PooledMacAudioFrame> MacAudioFramePool::try_acquire() const {
  MacAudioFramePoolInner& pool = *inner;
  if (pool.capacity == 0) NAPI_FAULT("assertion failed: self.inner.capacity > 0");
  if (pool.bytes_per_slot == 0) NAPI_FAULT("assertion failed: self.inner.bytes_per_slot > 0");
  std::optional<std::size_t> index;
  {
    std::lock_guard guard(pool.free_lock);
    NAPI_ASSERT(pool.free.size() <= pool.capacity);
    if (!pool.free.empty()) {
      index = pool.free.back();
      pool.free.pop_back();
      NAPI_ASSERT(*index < pool.capacity);
      pool.acquired_total.fetch_add(1, std::memory_order_relaxed);
      const std::uint32_t after = pool.in_use.fetch_add(1, std::memory_order_relaxed) + 1;
      if (after > pool.capacity) NAPI_FAULT("assertion failed: after <= self.inner.capacity");
    }
  }
  if (!index) {
    pool.exhausted_total.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // The cell is ours alone until it is given back.
  PoolSlotCell& cell = pool.slots[*index];
  // Must be set before the lease is used: pool() and give_back() reach the pool only through this
  // pointer.
  cell.leased_from = inner;
  cell.filled_len = 0;
  cell.header = AudioFrameHeader{};
  return PooledMacAudioFrame(cell);
}

PooledMacAudioFrame::PooledMacAudioFrame(PooledMacAudioFrame&& other) noexcept
    : cell_(std::exchange(other.cell_, nullptr)) {}

PooledMacAudioFrame& PooledMacAudioFrame::operator=(PooledMacAudioFrame&& other) noexcept {
  if (this != &other) {
    // The lease held so far ends first, or its slot would never return to the free list. Without
    // the self-check above, a self-move would give back its own slot and end up empty.
    give_back();
    cell_ = std::exchange(other.cell_, nullptr);
  }
  return *this;
}

PooledMacAudioFrame::~PooledMacAudioFrame() {
  give_back();
}

const MacAudioFramePoolInner& PooledMacAudioFrame::pool() const {
  return *cell_->leased_from;
}

void PooledMacAudioFrame::check_slot_index() const {
  NAPI_ASSERT(cell_->index < pool().capacity);
}

void PooledMacAudioFrame::check_filled() const {
  check_slot_index();
  NAPI_ASSERT(cell_->filled_len <= pool().bytes_per_slot);
}

std::expected<void, AudioPoolError> PooledMacAudioFrame::append(
    std::span<const std::uint8_t> bytes) {
  check_slot_index();
  const std::size_t bytes_per_slot = pool().bytes_per_slot;
  std::size_t end;
  // Tested for wrap-around first, since a wrapped sum could pass the limit check below.
  if (__builtin_add_overflow(cell_->filled_len, bytes.size(), &end)) {
    return std::unexpected(FrameOverflow{std::numeric_limits<std::size_t>::max(), bytes_per_slot});
  }
  // With 8000 of 8192 bytes filled, 200 more give end = 8200 and this error; filled_len stays at
  // 8000.
  if (end > bytes_per_slot) return std::unexpected(FrameOverflow{end, bytes_per_slot});
  PoolSlotCell& slot = *cell_;
  NAPI_ASSERT(slot.len == bytes_per_slot);
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(slot.bytes.get() + slot.filled_len, bytes.data(), bytes.size());
  slot.filled_len = end;
  return {};
}

// Points at the slot's first byte, not behind the filled part, and writing through it does not
// change filled_len.
std::uint8_t* PooledMacAudioFrame::as_mut_ptr() {
  check_filled();
  PoolSlotCell& slot = *cell_;
  NAPI_ASSERT(slot.len == pool().bytes_per_slot);
  return slot.bytes.get();
}

std::size_t PooledMacAudioFrame::capacity() const {
  const std::size_t cap = pool().bytes_per_slot;
  if (cap == 0) NAPI_FAULT("assertion failed: cap > 0");
  if (cap > MAX_FRAME_BYTES_PER_SLOT)
    NAPI_FAULT("assertion failed: cap <= MAX_FRAME_BYTES_PER_SLOT");
  return cap;
}

std::size_t PooledMacAudioFrame::filled_len() const {
  check_filled();
  return cell_->filled_len;
}

void PooledMacAudioFrame::give_back() {
  if (cell_ == nullptr) return;  // moved from or handed over
  check_slot_index();
  // Clearing cell_ makes a second call do nothing, so one lease cannot push its index twice.
  PoolSlotCell& cell = *std::exchange(cell_, nullptr);
  // Taken before the index is free again: the next lease of the cell sets its own.
  std::shared_ptr<MacAudioFramePoolInner> owner = std::move(cell.leased_from);
  {
    // `owner` is declared outside this block so that the mutex is unlocked before the pool that
    // contains it can be destroyed.
    std::lock_guard guard(owner->free_lock);
    NAPI_ASSERT(owner->free.size() < owner->capacity);
    owner->free.push_back(cell.index);
    const std::uint32_t before = owner->in_use.fetch_sub(1, std::memory_order_relaxed);
    if (before < 1) NAPI_FAULT("assertion failed: before >= 1");
    owner->released_total.fetch_add(1, std::memory_order_relaxed);
  }
  // The last lease of a pool whose handle is gone frees it (and the cell) here.
}

}  // namespace vistrel
