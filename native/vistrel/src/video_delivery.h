// The sample-buffer handler's common head and its video path: which frames are usable, their
// presentation time, and how each usable frame reaches the encoder attachment and one frame sink.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestav_screen_frame_bus/screen_frame_bus.h"

namespace vistrel {

struct CaptureInner;

inline constexpr char COALESCED_DIAGNOSTIC[] =
    "macOS CVPixelBuffer frame coalesced by native frame sink";
inline constexpr char REJECTED_DIAGNOSTIC[] =
    "macOS CVPixelBuffer frame rejected by native frame sink";
inline constexpr char NO_SINK_DIAGNOSTIC[] =
    "macOS screen frame dropped because no native frame sink is registered";

// value * 1e6 / timescale exactly, truncated toward zero and limited to 0 .. INT64_MAX; 0 for a
// timescale that is not positive.
int64_t pts_us_from_cmtime(CMTime time);
int64_t sample_buffer_pts_us(CMSampleBufferRef sample_buffer);

// Video path for a buffer of output type 0; the common head has already run.
void deliver_video_sample_buffer(CaptureInner& inner, CMSampleBufferRef sample_buffer);

// A copy of the capture id; none when it is unset or its mutex is poisoned.
std::optional<std::string> copy_capture_id(CaptureInner& inner);

// The cached frame-bus sink, or the one registered for the capture id (cached on a hit).
std::shared_ptr<kestav_screen_frame_bus::ScreenFrameSink> bus_sink_for(CaptureInner& inner);

}  // namespace vistrel
