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
    });
  }
  NAPI_ASSERT(inner->slots.size() == capacity);
  // Room for every index, so giving a slot back never allocates.
  inner->free.reserve(capacity);
  for (std::size_t i = 0; i < capacity; ++i) inner->free.push_back(i);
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
  return PooledMacAudioFrame(inner, *index);
}

PooledMacAudioFrame::PooledMacAudioFrame(std::shared_ptr<MacAudioFramePoolInner> pool,
                                         std::size_t slot_index)
    : pool_(std::move(pool)), slot_index_(slot_index) {}

PooledMacAudioFrame::PooledMacAudioFrame(PooledMacAudioFrame&& other) noexcept
    : pool_(std::move(other.pool_)),
      slot_index_(other.slot_index_),
      filled_len_(std::exchange(other.filled_len_, 0)) {}

PooledMacAudioFrame& PooledMacAudioFrame::operator=(PooledMacAudioFrame&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    slot_index_ = other.slot_index_;
    filled_len_ = std::exchange(other.filled_len_, 0);
  }
  return *this;
}

PooledMacAudioFrame::~PooledMacAudioFrame() {
  give_back();
}

void PooledMacAudioFrame::check_slot_index() const {
  NAPI_ASSERT(slot_index_ < pool_->capacity);
}

void PooledMacAudioFrame::check_filled() const {
  check_slot_index();
  NAPI_ASSERT(filled_len_ <= pool_->bytes_per_slot);
}

std::expected<void, AudioPoolError> PooledMacAudioFrame::append(
    std::span<const std::uint8_t> bytes) {
  check_slot_index();
  const std::size_t bytes_per_slot = pool_->bytes_per_slot;
  std::size_t end;
  if (__builtin_add_overflow(filled_len_, bytes.size(), &end)) {
    return std::unexpected(FrameOverflow{std::numeric_limits<std::size_t>::max(), bytes_per_slot});
  }
  if (end > bytes_per_slot) return std::unexpected(FrameOverflow{end, bytes_per_slot});
  PoolSlotCell& slot = pool_->slots[slot_index_];
  NAPI_ASSERT(slot.len == bytes_per_slot);
  if (!bytes.empty()) std::memcpy(slot.bytes.get() + filled_len_, bytes.data(), bytes.size());
  filled_len_ = end;
  return {};
}

std::uint8_t* PooledMacAudioFrame::as_mut_ptr() {
  check_filled();
  PoolSlotCell& slot = pool_->slots[slot_index_];
  NAPI_ASSERT(slot.len == pool_->bytes_per_slot);
  return slot.bytes.get();
}

std::size_t PooledMacAudioFrame::capacity() const {
  const std::size_t cap = pool_->bytes_per_slot;
  if (cap == 0) NAPI_FAULT("assertion failed: cap > 0");
  if (cap > MAX_FRAME_BYTES_PER_SLOT)
    NAPI_FAULT("assertion failed: cap <= MAX_FRAME_BYTES_PER_SLOT");
  return cap;
}

std::size_t PooledMacAudioFrame::filled_len() const {
  check_filled();
  return filled_len_;
}

void PooledMacAudioFrame::give_back() {
  if (pool_ == nullptr) return;  // moved from
  check_slot_index();
  {
    MacAudioFramePoolInner& pool = *pool_;
    std::lock_guard guard(pool.free_lock);
    NAPI_ASSERT(pool.free.size() < pool.capacity);
    pool.free.push_back(slot_index_);
    const std::uint32_t before = pool.in_use.fetch_sub(1, std::memory_order_relaxed);
    if (before < 1) NAPI_FAULT("assertion failed: before >= 1");
    pool.released_total.fetch_add(1, std::memory_order_relaxed);
  }
  // The last lease of a pool whose handle is gone frees it here.
  pool_.reset();
}

}  // namespace vistrel
