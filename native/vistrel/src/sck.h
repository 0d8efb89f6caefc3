// Optional ScreenCaptureKit setters and getters: each asks respondsToSelector: on every call and
// sends its message only when the running ScreenCaptureKit offers it. Receivers are borrowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <CoreGraphics/CoreGraphics.h>
#include <objc/runtime.h>

namespace vistrel {

// setSourceRect:. True when sent, false when the method is missing. A width or height that is
// not positive is a fault either way.
bool cfg_set_source_rect_if_available(id configuration, CGRect rect);
// setStreamName: with an NSString.
void cfg_set_stream_name_if_available(id configuration, id name);
void cfg_set_scales_to_fit_if_available(id configuration, bool scales_to_fit);
// setColorSpaceName: with `name` (not empty). The property is assign: the configuration keeps
// the bare pointer and reads it when a stream is made, so `name` must outlive both; pass a
// CoreGraphics constant.
void cfg_set_color_space_name_if_available(id configuration, CFStringRef name);
void cfg_set_capture_dynamic_range_hdr_if_available(id configuration);
void cfg_set_capture_dynamic_range_sdr_if_available(id configuration);
void cfg_set_captures_audio_if_available(id configuration, bool captures);
// Whether the configuration offers setCapturesAudio: (macOS 13.0 and later). Without it the
// runtime captures no audio, whatever output is added.
bool cfg_offers_captures_audio(id configuration);
void cfg_set_audio_sample_rate_if_available(id configuration, uint32_t sample_rate_hz);
void cfg_set_audio_channel_count_if_available(id configuration, uint32_t channels);
// setExcludesCurrentProcessAudio: YES, so the capturing application's own sound is left out.
void cfg_set_excludes_current_process_audio_if_available(id configuration);

// The filter's contentRect when offered and both its sides are positive.
std::optional<CGRect> filter_content_rect_if_available(id filter);
// The filter's pointPixelScale when offered, finite and greater than zero.
std::optional<float> filter_point_pixel_scale_if_available(id filter);

}  // namespace vistrel
