// Fixed pool of equal byte slots through which audio frames travel from the sample queue to
// JavaScript without a per-frame allocation. A lease keeps its pool alive, so a Buffer over a
// slot may outlive the capture that made it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "config.h"

namespace vistrel {

inline constexpr std::size_t MAC_AUDIO_POOL_CAP = 16;
inline constexpr std::size_t MAX_FRAME_BYTES_PER_SLOT = 8192;

namespace audio_pool_error {
struct InvalidCapacity {
  friend bool operator==(const InvalidCapacity&, const InvalidCapacity&) = default;
};
struct ZeroBytesPerSlot {
  friend bool operator==(const ZeroBytesPerSlot&, const ZeroBytesPerSlot&) = default;
};
struct SlotTooLarge {
  std::size_t bytes_per_slot;
  friend bool operator==(const SlotTooLarge&, const SlotTooLarge&) = default;
};
struct FrameOverflow {
  // SIZE_MAX when the length itself does not fit.
  std::size_t needed;
  std::size_t bytes_per_slot;
  friend bool operator==(const FrameOverflow&, const FrameOverflow&) = default;
};
}  // namespace audio_pool_error

// Alternatives in the order of their numeric values 0..3 (std::variant::index()).
using AudioPoolError =
    std::variant<audio_pool_error::InvalidCapacity, audio_pool_error::ZeroBytesPerSlot,
                 audio_pool_error::SlotTooLarge, audio_pool_error::FrameOverflow>;

struct MacAudioFramePoolInner;

// What travels with a leased frame besides its bytes. It lives in the slot's cell, so a lease is
// one pointer and crosses threads without an allocation.
struct AudioFrameHeader {
  int64_t pts_us = 0;
  AudioSampleFormat format = AudioSampleFormat::Other;
  uint32_t sample_rate_hz = 0;
  uint32_t channels = 0;
  uint32_t frames = 0;
};

// One slot: a zero-filled block made at pool creation, never cleared afterwards, and the state of
// its current lease.
struct PoolSlotCell {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t len;
  std::size_t index;
  // Set while the slot is leased: a lease keeps its pool alive.
  std::shared_ptr<MacAudioFramePoolInner> leased_from;
  std::size_t filled_len = 0;
  AudioFrameHeader header;
};

struct MacAudioFramePoolInner {
  // Never resized after creation: leases point into it.
  std::vector<PoolSlotCell> slots;
  // Guards `free` and the counters updated with it. Indices are used last in, first out.
  std::mutex free_lock;
  std::vector<std::size_t> free;
  std::atomic<std::uint64_t> acquired_total{0};
  std::atomic<std::uint64_t> released_total{0};
  std::atomic<std::uint64_t> exhausted_total{0};
  std::uint32_t capacity = 0;
  std::uint32_t bytes_per_slot = 0;
  std::atomic<std::uint32_t> in_use{0};
};

// A leased slot; ending the lease (destruction) gives the slot back to its pool.
class PooledMacAudioFrame {
 public:
  explicit PooledMacAudioFrame(PoolSlotCell& cell) : cell_(&cell) {}
  PooledMacAudioFrame(PooledMacAudioFrame&& other) noexcept;
  PooledMacAudioFrame& operator=(PooledMacAudioFrame&& other) noexcept;
  PooledMacAudioFrame(const PooledMacAudioFrame&) = delete;
  PooledMacAudioFrame& operator=(const PooledMacAudioFrame&) = delete;
  ~PooledMacAudioFrame();

  // Copies `bytes` behind what is already filled; past the slot's end nothing is copied.
  std::expected<void, AudioPoolError> append(std::span<const std::uint8_t> bytes);
  std::uint8_t* as_mut_ptr();
  std::size_t capacity() const;
  std::size_t filled_len() const;
  std::size_t slot_index() const { return cell_->index; }
  AudioFrameHeader& header() { return cell_->header; }
  const AudioFrameHeader& header() const { return cell_->header; }

  // Hands the lease over as one pointer (to a host's queue, a Buffer's finaliser data); exactly
  // one from_raw of it ends the lease later.
  void* into_raw() && { return std::exchange(cell_, nullptr); }
  static PooledMacAudioFrame from_raw(void* raw) {
    return PooledMacAudioFrame(*static_cast<PoolSlotCell*>(raw));
  }

 private:
  const MacAudioFramePoolInner& pool() const;
  void check_slot_index() const;
  void check_filled() const;
  void give_back();

  PoolSlotCell* cell_;  // null once moved from or handed over
};

class MacAudioFramePool {
 public:
  static std::expected<MacAudioFramePool, AudioPoolError> create(std::size_t capacity,
                                                                 std::size_t bytes_per_slot);
  // None when every slot is leased.
  std::optional<PooledMacAudioFrame> try_acquire() const;

  std::shared_ptr<MacAudioFramePoolInner> inner;
};

}  // namespace vistrel
