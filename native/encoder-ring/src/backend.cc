/*
 * Renders a 64-bit number in decimal for equality-check fault texts.
 */
#include "kestav_encoder_ring/backend.h"

namespace kestav_encoder_ring {

std::string to_text(uint64_t value) {
  return std::to_string(value);
}

}  // namespace kestav_encoder_ring
