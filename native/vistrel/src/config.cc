/*
 * Settles how a capture's stream should run and writes the result onto an SCStreamConfiguration.
 * The two halves meet in CaptureConfig: build_capture_config turns the requested values into one
 * without touching Objective-C, and apply_capture_config sends it on, one setter at a time. The
 * second half checks its ranges again, since a CaptureConfig is a plain struct that can be filled
 * without the first. Nothing is kept between calls.
 */
#include "config.h"

#include <algorithm>

#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>

#include "napi/napi.h"
#include "objc.h"
#include "objc_types.h"
#include "sck.h"

namespace vistrel {

CFStringRef color_space_name(SckColorSpace color_space) {
  return color_space == SckColorSpace::DisplayP3 ? kCGColorSpaceDisplayP3 : kCGColorSpaceSRGB;
}

CaptureConfig build_capture_config(uint32_t effective_fps, bool captures_audio,
                                   uint32_t audio_sample_rate_hz, uint32_t audio_channels,
                                   SckPixelFormat pixel_format, SckColorSpace color_space) {
  if (effective_fps < FPS_MIN) NAPI_FAULT("assertion failed: effective_fps >= FPS_MIN");
  if (audio_channels == 0) NAPI_FAULT("assertion failed: audio_channels >= 1");
  // Zero channels has already faulted, so only the upper bound is tested here. The fallback
  // replaces the whole request, not just the bad value: 60 fps with a rate of 4000 Hz comes back
  // as 30 fps, 48000 Hz and no audio.
  const bool audio_out_of_range = audio_channels > AUDIO_CHANNEL_COUNT_MAX ||
                                  audio_sample_rate_hz < AUDIO_SAMPLE_RATE_MIN_HZ ||
                                  audio_sample_rate_hz > AUDIO_SAMPLE_RATE_MAX_HZ;
  const bool hdr_without_p3 =
      pixel_format == SckPixelFormat::Argb2101010 && color_space == SckColorSpace::Srgb;
  if (audio_out_of_range || hdr_without_p3) return CaptureConfig{};
  return CaptureConfig{
      .target_fps = std::min(effective_fps, FPS_MAX),
      .queue_depth = STREAM_QUEUE_DEPTH,
      .audio_sample_rate_hz = audio_sample_rate_hz,
      .audio_channels = audio_channels,
      .pixel_format = pixel_format,
      .color_space = color_space,
      .captures_audio = captures_audio,
  };
}

void apply_capture_config(id configuration, const CaptureConfig& config) {
  // The frame rate becomes the divisor of the frame interval below, so zero must not get that far;
  // the upper limit keeps the timescale at 1200 or less.
  if (config.target_fps < FPS_MIN) NAPI_FAULT("assertion failed: self.target_fps >= FPS_MIN");
  if (config.target_fps > FPS_MAX) NAPI_FAULT("assertion failed: self.target_fps <= FPS_MAX");
  if (config.queue_depth < QUEUE_DEPTH_MIN) {
    NAPI_FAULT("assertion failed: self.queue_depth >= QUEUE_DEPTH_MIN");
  }
  if (config.queue_depth > QUEUE_DEPTH_MAX) {
    NAPI_FAULT("assertion failed: self.queue_depth <= QUEUE_DEPTH_MAX");
  }

  objc::send<void>(configuration, objc::selector<"setQueueDepth:">(),
                   static_cast<NSInteger>(config.queue_depth));
  objc::send<void>(configuration, objc::selector<"setPixelFormat:">(),
                   static_cast<OSType>(pixel_format_code(config.pixel_format)));
  // Nine tenths of the frame interval: asking for exactly 1/fps makes the stream drop a frame
  // whenever a display refresh lands a little early.
  const CMTime minimum_frame_interval{
      .value = 9,
      .timescale = static_cast<CMTimeScale>(10 * config.target_fps),
      .flags = kCMTimeFlags_Valid,
      .epoch = 0,
  };
  // The factor of ten keeps the fraction in whole numbers: 60 fps gives 9/600 s, which is 15 ms
  // instead of 16.7 ms, and 120 fps gives 9/1200 s, or 7.5 ms.
  objc::send<void>(configuration, objc::selector<"setMinimumFrameInterval:">(),
                   minimum_frame_interval);
  cfg_set_color_space_name_if_available(configuration, color_space_name(config.color_space));

  // build_capture_config replaces 10-bit ARGB in sRGB with the default, so this fault is reached
  // only by a config put together elsewhere. By then the setters above have already run on the
  // configuration.
  if (config.pixel_format == SckPixelFormat::Argb2101010) {
    if (config.color_space != SckColorSpace::DisplayP3) {
      NAPI_FAULT("assertion failed: capture.color_space() == SckColorSpace::DisplayP3");
    }
    cfg_set_capture_dynamic_range_hdr_if_available(configuration);
  } else {
    cfg_set_capture_dynamic_range_sdr_if_available(configuration);
  }

  // With audio off, the rate and channel count are neither checked nor written.
  if (!config.captures_audio) {
    cfg_set_captures_audio_if_available(configuration, false);
    return;
  }
  cfg_set_captures_audio_if_available(configuration, true);
  if (config.audio_sample_rate_hz < AUDIO_SAMPLE_RATE_MIN_HZ) {
    NAPI_FAULT("assertion failed: self.audio_sample_rate_hz >= AUDIO_SAMPLE_RATE_MIN_HZ");
  }
  if (config.audio_sample_rate_hz > AUDIO_SAMPLE_RATE_MAX_HZ) {
    NAPI_FAULT("assertion failed: self.audio_sample_rate_hz <= AUDIO_SAMPLE_RATE_MAX_HZ");
  }
  cfg_set_audio_sample_rate_if_available(configuration, config.audio_sample_rate_hz);
  if (config.audio_channels < AUDIO_CHANNEL_COUNT_MIN) {
    NAPI_FAULT("assertion failed: self.audio_channels >= AUDIO_CHANNEL_COUNT_MIN");
  }
  if (config.audio_channels > AUDIO_CHANNEL_COUNT_MAX) {
    NAPI_FAULT("assertion failed: self.audio_channels <= AUDIO_CHANNEL_COUNT_MAX");
  }
  cfg_set_audio_channel_count_if_available(configuration, config.audio_channels);
  cfg_set_excludes_current_process_audio_if_available(configuration);
}

}  // namespace vistrel
