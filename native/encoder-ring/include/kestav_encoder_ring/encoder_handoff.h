// The frame rate an encoder attachment is made for.
#pragma once

#include <cstdint>

namespace kestav_encoder_ring {

inline constexpr uint32_t MAX_ENCODER_FPS = 240;

struct EncoderFrameRate {
  uint32_t numerator;
  uint32_t denominator;

  // 0 becomes 1 and anything above MAX_ENCODER_FPS becomes MAX_ENCODER_FPS, over 1.
  static EncoderFrameRate from_fps(uint32_t fps);

  bool operator==(const EncoderFrameRate&) const = default;
};

}  // namespace kestav_encoder_ring
