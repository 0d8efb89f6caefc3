/*
 * Turns slot states into text and gives out a reservation's slot index only once its index and key
 * pass their checks.
 */
#include "kestav_encoder_ring/ring.h"

namespace kestav_encoder_ring {

std::string_view slot_state_text(SlotState state) {
  switch (state) {
    case SlotState::Free:
      return "Free";
    case SlotState::Filling:
      return "Filling";
    case SlotState::Submitted:
      return "Submitted";
    case SlotState::Dispatched:
      return "Dispatched";
  }
  return "Unknown";
}

std::string to_text(SlotState state) {
  return std::string(slot_state_text(state));
}

uint32_t Reservation::slot_index() const {
  // This bound is wider than the ring, so an index that passes may still name no slot.
  KESTAV_CHECK(slot_index_ < MAX_RESERVATION_SLOT, "slot_index within max");
  KESTAV_CHECK(key_ != std::numeric_limits<uint64_t>::max(), "reservation key plausible");
  return slot_index_;
}

}  // namespace kestav_encoder_ring
