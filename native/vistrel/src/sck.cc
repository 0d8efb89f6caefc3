/*
 * Sets optional properties of a ScreenCaptureKit stream configuration and reads optional geometry
 * from a content filter, by Objective-C messages sent from C++. Each message is sent only when the
 * object says it responds to the selector, so a property the running macOS lacks is skipped
 * instead of raising an exception. Setters that check their argument do so first, so a bad value
 * faults whether or not the property exists.
 */
#include "sck.h"

#include <cmath>

#include <CoreFoundation/CoreFoundation.h>

#include "config.h"
#include "napi/napi.h"
#include "objc.h"
#include "objc_types.h"

namespace vistrel {

namespace {
// send builds the function type from the argument types it is given, so a C++ bool must become the
// BOOL that the method declares.
BOOL as_bool(bool flag) {
  return flag ? YES : NO;
}
}  // namespace

// False means the configuration has no such setter and the rect was not applied.
bool cfg_set_source_rect_if_available(id configuration, CGRect rect) {
  // Written as negations so that NaN fails too.
  if (!(rect.size.width > 0.0)) NAPI_FAULT("assertion failed: rect.size.width > 0.0");
  if (!(rect.size.height > 0.0)) NAPI_FAULT("assertion failed: rect.size.height > 0.0");
  return objc::send_if_responds<"setSourceRect:">(configuration, rect);
}

void cfg_set_stream_name_if_available(id configuration, id name) {
  objc::send_if_responds<"setStreamName:">(configuration, name);
}

void cfg_set_scales_to_fit_if_available(id configuration, bool scales_to_fit) {
  objc::send_if_responds<"setScalesToFit:">(configuration, as_bool(scales_to_fit));
}

void cfg_set_color_space_name_if_available(id configuration, CFStringRef name) {
  if (name == nullptr || CFStringGetLength(name) == 0) {
    NAPI_FAULT("assertion failed: !name.is_empty()");
  }
  objc::send_if_responds<"setColorSpaceName:">(configuration, name);
}

namespace {
void set_capture_dynamic_range(id configuration, SCCaptureDynamicRange range) {
  objc::send_if_responds<"setCaptureDynamicRange:">(configuration, static_cast<NSInteger>(range));
}
}  // namespace

void cfg_set_capture_dynamic_range_hdr_if_available(id configuration) {
  set_capture_dynamic_range(configuration, SCCaptureDynamicRangeHDRLocalDisplay);
}

void cfg_set_capture_dynamic_range_sdr_if_available(id configuration) {
  set_capture_dynamic_range(configuration, SCCaptureDynamicRangeSDR);
}

void cfg_set_captures_audio_if_available(id configuration, bool captures) {
  objc::send_if_responds<"setCapturesAudio:">(configuration, as_bool(captures));
}

// Only asks, without sending, so the configuration is left unchanged.
bool cfg_offers_captures_audio(id configuration) {
  return objc::if_responds<"setCapturesAudio:">(configuration).has_value();
}

void cfg_set_audio_sample_rate_if_available(id configuration, uint32_t sample_rate_hz) {
  if (sample_rate_hz < AUDIO_SAMPLE_RATE_MIN_HZ) {
    NAPI_FAULT("assertion failed: sample_rate_hz >= AUDIO_SAMPLE_RATE_MIN_HZ");
  }
  if (sample_rate_hz > AUDIO_SAMPLE_RATE_MAX_HZ) {
    NAPI_FAULT("assertion failed: sample_rate_hz <= AUDIO_SAMPLE_RATE_MAX_HZ");
  }
  // Widened to NSInteger because the deduced argument type must match the method's; a uint32_t
  // would be passed as 32 bits.
  objc::send_if_responds<"setSampleRate:">(configuration, static_cast<NSInteger>(sample_rate_hz));
}

void cfg_set_audio_channel_count_if_available(id configuration, uint32_t channels) {
  if (channels < AUDIO_CHANNEL_COUNT_MIN) {
    NAPI_FAULT("assertion failed: channels >= AUDIO_CHANNEL_COUNT_MIN");
  }
  if (channels > AUDIO_CHANNEL_COUNT_MAX) {
    NAPI_FAULT("assertion failed: channels <= AUDIO_CHANNEL_COUNT_MAX");
  }
  objc::send_if_responds<"setChannelCount:">(configuration, static_cast<NSInteger>(channels));
}

void cfg_set_excludes_current_process_audio_if_available(id configuration) {
  // The braces fix the deduced type as BOOL, whatever type the YES macro expands to.
  objc::send_if_responds<"setExcludesCurrentProcessAudio:">(configuration, BOOL{YES});
}

std::optional<CGRect> filter_content_rect_if_available(id filter) {
  auto sel = objc::if_responds<"contentRect">(filter);
  if (!sel) return std::nullopt;
  const CGRect rect = objc::send<CGRect>(filter, *sel);
  // Negated so that NaN is refused along with zero and negative sizes; the origin is not checked.
  if (!(rect.size.width > 0.0) || !(rect.size.height > 0.0)) return std::nullopt;
  return rect;
}

std::optional<float> filter_point_pixel_scale_if_available(id filter) {
  auto sel = objc::if_responds<"pointPixelScale">(filter);
  if (!sel) return std::nullopt;
  const float scale = objc::send<float>(filter, *sel);
  // The finite test is needed for infinity, which is greater than 0: 2.0 passes, while 0, NaN and
  // infinity give nullopt.
  if (!std::isfinite(scale) || !(scale > 0.0f)) return std::nullopt;
  return scale;
}

}  // namespace vistrel
