/*
 * Clamps a requested frame rate into the accepted range: 0 gives 1/1, 60 gives 60/1, 500 gives
 * 240/1.
 */
#include "kestav_encoder_ring/encoder_handoff.h"

#include <algorithm>

#include "kestav_encoder_ring/backend.h"

namespace kestav_encoder_ring {

EncoderFrameRate EncoderFrameRate::from_fps(uint32_t fps) {
  const EncoderFrameRate rate{fps == 0 ? 1 : std::min(fps, MAX_ENCODER_FPS), 1};
  KESTAV_CHECK(rate.numerator > 0, "fps numerator positive");
  return rate;
}

}  // namespace kestav_encoder_ring
