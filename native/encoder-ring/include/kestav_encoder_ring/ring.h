// A fixed ring of NUM_SLOTS encoder input slots over a keyed-mutex slot backend. One writer
// reserves a slot, fills its surface, then commits (next sequence number) or cancels it. With
// no slot free, a reservation recycles the oldest committed slot and hands the frames lost that
// way to the newest committed one, so every committed frame says how many were lost before it.
//
// The ring has no lock: its owner keeps it in a mutex and calls every operation with it held.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestav_encoder_ring/backend.h"

namespace kestav_encoder_ring {

inline constexpr uint32_t MAX_SKIPPED = 30;
// A reservation's slot index beyond this is a corrupted reservation, not a small ring.
inline constexpr uint32_t MAX_RESERVATION_SLOT = 16;

enum class SlotState : uint8_t { Free = 0, Filling = 1, Submitted = 2, Dispatched = 3 };

std::string_view slot_state_text(SlotState state);
std::string to_text(SlotState state);

struct SlotMeta {
  uint64_t sequence = 0;  // of the slot's last commit; recycling and cancelling keep it
  uint64_t key = 0;       // the key the slot's next acquire_write presents
  uint32_t skipped = 0;   // frames lost just before the frame in this slot, 0..MAX_SKIPPED
  SlotState state = SlotState::Free;

  bool operator==(const SlotMeta&) const = default;
};

// A reserved slot, owned by the writer until commit or cancel consumes it. The handle lets the
// writer reach the slot outside the ring's mutex.
class Reservation {
 public:
  Reservation(SlotHandleRef handle, uint64_t key, uint32_t slot_index)
      : handle_(std::move(handle)), key_(key), slot_index_(slot_index) {}
  Reservation(Reservation&&) = default;
  Reservation& operator=(Reservation&&) = default;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  const SlotHandleRef& handle() const { return handle_; }
  uint64_t key() const { return key_; }
  uint32_t slot_index() const;

 private:
  SlotHandleRef handle_;
  uint64_t key_;
  uint32_t slot_index_;
};

struct RingError {
  struct Full {
    uint64_t drop_total;  // the ring's count of losses, this one included
    bool operator==(const Full&) const = default;
  };
  struct NotInitialised {
    bool operator==(const NotInitialised&) const = default;
  };
  struct AlreadyInitialised {
    bool operator==(const AlreadyInitialised&) const = default;
  };
  struct SlotOutOfRange {
    bool operator==(const SlotOutOfRange&) const = default;
  };
  struct NotFilling {
    uint32_t slot;
    SlotState state;
    bool operator==(const NotFilling&) const = default;
  };

  // A backend error travels unchanged as the first alternative.
  using Kind = std::variant<RingBackendError, Full, NotInitialised, AlreadyInitialised,
                            SlotOutOfRange, NotFilling>;
  Kind kind;

  bool operator==(const RingError&) const = default;
};

template <class T>
using RingResult = std::expected<T, RingError>;

namespace ring_detail {

inline uint64_t saturating_increment(uint64_t value) {
  return value == std::numeric_limits<uint64_t>::max() ? value : value + 1;
}

// Adds with saturation at the 32-bit limit, then caps the result at MAX_SKIPPED.
inline uint32_t add_skipped(uint32_t count, uint32_t amount) {
  const uint32_t sum = count > std::numeric_limits<uint32_t>::max() - amount
                           ? std::numeric_limits<uint32_t>::max()
                           : count + amount;
  return std::min(sum, MAX_SKIPPED);
}

inline std::unexpected<RingError> backend_failure(RingBackendError error) {
  return std::unexpected(RingError{std::move(error)});
}

}  // namespace ring_detail

template <KeyedMutexBackend Backend>
class EncoderInputRing {
 public:
  explicit EncoderInputRing(Backend backend) : backend_(std::move(backend)) {
    handles_.reserve(NUM_SLOTS);
    meta_.reserve(NUM_SLOTS);
    KESTAV_CHECK(handles_.empty(), "fresh ring has no slots");
  }

  RingResult<void> initialise(uint32_t width, uint32_t height, uint8_t format) {
    if (initialised_) return std::unexpected(RingError{RingError::AlreadyInitialised{}});
    auto created = backend_.create_slots(width, height, format);
    if (!created) return ring_detail::backend_failure(std::move(created.error()));
    KESTAV_CHECK_EQ(created->size(), uint64_t{NUM_SLOTS}, "backend returns NUM_SLOTS handles");
    handles_ = std::move(*created);
    meta_.assign(NUM_SLOTS, SlotMeta{});
    width_ = width;
    height_ = height;
    format_ = format;
    initialised_ = true;
    KESTAV_CHECK_EQ(handles_.size(), meta_.size(), "slots and meta align");
    return {};
  }

  RingResult<Reservation> reserve_skip_oldest() {
    if (!initialised_) return std::unexpected(RingError{RingError::NotInitialised{}});
    const bool any_free = std::ranges::any_of(
        meta_, [](const SlotMeta& meta) { return meta.state == SlotState::Free; });
    if (!any_free) recycle_oldest();
    KESTAV_CHECK_EQ(handles_.size(), meta_.size(), "slots and meta align");

    for (uint32_t slot = 0; slot < NUM_SLOTS; ++slot) {
      SlotMeta& meta = meta_[slot];
      if (meta.state != SlotState::Free) continue;
      auto acquired = backend_.acquire_write(*handles_[slot], meta.key);
      if (!acquired) {
        if (std::holds_alternative<RingBackendError::Busy>(acquired.error().kind)) continue;
        return ring_detail::backend_failure(std::move(acquired.error()));
      }
      meta.state = SlotState::Filling;
      return Reservation(handles_[slot], meta.key, slot);
    }

    // Nothing could be acquired: the frame that wanted the slot is lost.
    add_loss(1);
    count_drop();
    return std::unexpected(RingError{RingError::Full{drop_total_}});
  }

  RingResult<uint64_t> commit(Reservation reservation) {
    auto checked = check_filling(reservation);
    if (!checked) return std::unexpected(std::move(checked.error()));
    SlotMeta& meta = meta_[*checked];
    KESTAV_CHECK_EQ(meta.key, reservation.key(), "reservation key matches slot");
    auto released = backend_.release_write(*handles_[*checked], reservation.key() + 1);
    if (!released) return ring_detail::backend_failure(std::move(released.error()));

    const uint64_t sequence = ring_detail::saturating_increment(last_sequence_);
    meta = SlotMeta{sequence, reservation.key() + 1, pending_lag_, SlotState::Submitted};
    pending_lag_ = 0;
    last_sequence_ = sequence;
    committed_total_ = ring_detail::saturating_increment(committed_total_);
    KESTAV_CHECK_EQ(meta.state, SlotState::Submitted, "post-commit submitted");
    return sequence;
  }

  RingResult<void> cancel(Reservation reservation) {
    auto checked = check_filling(reservation);
    if (!checked) return std::unexpected(std::move(checked.error()));
    SlotMeta& meta = meta_[*checked];
    IoSurfaceSlotHandle& handle = *handles_[*checked];
    KESTAV_CHECK_EQ(meta.key, reservation.key(), "cancel: reservation key matches slot");
    auto released = backend_.release_write(handle, reservation.key() + 1);
    if (!released) return ring_detail::backend_failure(std::move(released.error()));

    backend_.mark_consumed(handle);
    meta.state = SlotState::Free;
    meta.key = reservation.key() + 1;
    KESTAV_CHECK_EQ(meta.state, SlotState::Free, "post-cancel free");
    KESTAV_CHECK(!backend_.poll_complete(handle), "cancelled slot not complete");
    return {};
  }

  const Backend& backend() const {
    KESTAV_CHECK(initialised_, "backend access requires init");
    return backend_;
  }

  // What a reader of the ring finds.
  bool initialised() const { return initialised_; }
  std::span<const SlotMeta> meta() const { return meta_; }
  std::span<const SlotHandleRef> handles() const { return handles_; }
  uint64_t last_sequence() const { return last_sequence_; }
  uint64_t committed_total() const { return committed_total_; }
  uint64_t drop_total() const { return drop_total_; }
  uint32_t pending_lag() const { return pending_lag_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint8_t format() const { return format_; }

 private:
  // Commit and cancel share these checks; the answer is the slot index.
  RingResult<uint32_t> check_filling(const Reservation& reservation) const {
    if (!initialised_) return std::unexpected(RingError{RingError::NotInitialised{}});
    const uint32_t slot = reservation.slot_index();
    if (slot >= meta_.size()) return std::unexpected(RingError{RingError::SlotOutOfRange{}});
    const SlotState state = meta_[slot].state;
    if (state != SlotState::Filling)
      return std::unexpected(RingError{RingError::NotFilling{slot, state}});
    return slot;
  }

  // The newest committed slot: largest sequence, highest index among equals.
  std::optional<uint32_t> heir() const {
    std::optional<uint32_t> found;
    for (uint32_t slot = 0; slot < meta_.size(); ++slot) {
      if (meta_[slot].state != SlotState::Submitted) continue;
      if (!found || meta_[slot].sequence >= meta_[*found].sequence) found = slot;
    }
    return found;
  }

  // The oldest committed slot: smallest sequence, lowest index among equals.
  std::optional<uint32_t> victim() const {
    std::optional<uint32_t> found;
    for (uint32_t slot = 0; slot < meta_.size(); ++slot) {
      if (meta_[slot].state != SlotState::Submitted) continue;
      if (!found || meta_[slot].sequence < meta_[*found].sequence) found = slot;
    }
    return found;
  }

  // Lost frames go to the newest committed frame, or wait for the next commit.
  void add_loss(uint32_t amount) {
    if (const auto slot = heir()) {
      meta_[*slot].skipped = ring_detail::add_skipped(meta_[*slot].skipped, amount);
    } else {
      pending_lag_ = ring_detail::add_skipped(pending_lag_, amount);
    }
    KESTAV_CHECK(pending_lag_ <= MAX_SKIPPED, "pending lag bounded");
  }

  void count_drop() {
    drop_total_ = ring_detail::saturating_increment(drop_total_);
    drop_events_ = ring_detail::saturating_increment(drop_events_);
  }

  void recycle_oldest() {
    const auto slot = victim();
    if (!slot) return;  // every slot is Filling: nothing to recycle
    SlotMeta& meta = meta_[*slot];
    KESTAV_CHECK_EQ(meta.state, SlotState::Submitted, "evict candidate is submitted");
    KESTAV_CHECK(meta.sequence != std::numeric_limits<uint64_t>::max(),
                 "evict candidate had real sequence");
    // The victim's own frame and the frames lost before it.
    const uint32_t fold =
        meta.skipped == std::numeric_limits<uint32_t>::max() ? meta.skipped : meta.skipped + 1;
    backend_.mark_consumed(*handles_[*slot]);
    meta.state = SlotState::Free;
    meta.skipped = 0;
    KESTAV_CHECK(fold < 32, "fold amount bounded");
    add_loss(fold);
    count_drop();
    KESTAV_CHECK(initialised_, "acquire requires initialised ring");
  }

  Backend backend_;
  std::vector<SlotHandleRef> handles_;
  std::vector<SlotMeta> meta_;
  uint64_t last_sequence_ = 0;
  uint64_t committed_total_ = 0;
  uint64_t drop_total_ = 0;
  uint64_t consumed_total_ = 0;  // the reader's side keeps this; no writer operation moves it
  uint64_t drop_events_ = 0;     // moves with drop_total_
  uint32_t pending_lag_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool initialised_ = false;
  uint8_t format_ = 0;
};

}  // namespace kestav_encoder_ring
