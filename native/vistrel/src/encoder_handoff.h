// The capture's side of its encoder attachment: the frame hand-off on the sample queue. The
// attach/detach/query methods are ScreenCapture's (capture.h) and live in encoder_handoff.cc.
#pragma once

#include <CoreVideo/CoreVideo.h>

#include <cstdint>

namespace vistrel {

struct CaptureInner;

inline constexpr uint32_t DEFAULT_ENCODER_FPS = 30;
inline constexpr char ENCODER_RING_FULL[] = "encoderRingFull";

// Offers one usable video frame (borrowed) to the attachment, without a copy when it is NV12 of
// the attachment's size and backed by an IOSurface, and reports the first drop of the current
// attachment to the encoder-diagnostic callback. Does nothing without an attachment.
void submit_encoder_ring_frame(CaptureInner& inner, CVPixelBufferRef pixel_buffer, int64_t pts_us);

}  // namespace vistrel
