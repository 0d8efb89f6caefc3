// How a capture's ScreenCaptureKit stream runs (frame rate, queue depth, pixel format, colour
// space, audio), and writing that onto an SCStreamConfiguration.
#pragma once

#include <array>
#include <cstdint>

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>
#include <objc/runtime.h>

namespace vistrel {

inline constexpr uint32_t FPS_MIN = 1;
inline constexpr uint32_t FPS_MAX = 120;
inline constexpr uint32_t QUEUE_DEPTH_MIN = 1;
inline constexpr uint32_t QUEUE_DEPTH_MAX = 16;
// The queue depth sent to every stream, by build_capture_config and by its fallback, the default
// CaptureConfig: how many surfaces the stream has to render into.
inline constexpr uint32_t STREAM_QUEUE_DEPTH = 8;
inline constexpr uint32_t AUDIO_SAMPLE_RATE_MIN_HZ = 8000;
inline constexpr uint32_t AUDIO_SAMPLE_RATE_MAX_HZ = 192000;
inline constexpr uint32_t AUDIO_CHANNEL_COUNT_MIN = 1;
inline constexpr uint32_t AUDIO_CHANNEL_COUNT_MAX = 8;
inline constexpr uint32_t OUTPUT_DIMENSION_MIN = 2;

// An index into SCK_PIXEL_FORMAT_CODES.
enum class SckPixelFormat : uint8_t {
  Bgra = 0,
  Argb2101010 = 1,  // high dynamic range; needs SckColorSpace::DisplayP3
  Yuv420VideoRange = 2,
  Yuv420FullRange = 3,
};

inline constexpr std::array<uint32_t, 4> SCK_PIXEL_FORMAT_CODES = {
    kCVPixelFormatType_32BGRA,
    kCVPixelFormatType_ARGB2101010LEPacked,
    kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
    kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
};

inline constexpr uint32_t pixel_format_code(SckPixelFormat format) {
  return SCK_PIXEL_FORMAT_CODES[static_cast<uint8_t>(format)];
}

enum class SckColorSpace : uint8_t {
  DisplayP3 = 0,
  Srgb = 1,
};

// The colour-space name ScreenCaptureKit is given: CoreGraphics' constant of that name, which
// lives as long as the process (colorSpaceName is an assign property, so the configuration
// and its stream keep only the pointer).
CFStringRef color_space_name(SckColorSpace color_space);

// The layout of one audio frame as JavaScript sees it (a number).
enum class AudioSampleFormat : uint8_t {
  Float32Planar = 0,       // 32-bit float, one buffer per channel
  Float32Interleaved = 1,  // 32-bit float, interleaved
  Int16Interleaved = 2,    // 16-bit signed integer, interleaved
  Other = 3,
};

struct CaptureConfig {
  uint32_t target_fps = 30;
  uint32_t queue_depth = STREAM_QUEUE_DEPTH;
  uint32_t audio_sample_rate_hz = 48000;
  uint32_t audio_channels = 2;
  SckPixelFormat pixel_format = SckPixelFormat::Yuv420VideoRange;
  SckColorSpace color_space = SckColorSpace::Srgb;
  bool captures_audio = false;

  bool operator==(const CaptureConfig&) const = default;
};

// The stream settings for a start. An effective_fps above FPS_MAX is lowered to it. An
// unusable combination (audio values out of range, even with audio off, or 10-bit ARGB in sRGB)
// silently gives the default CaptureConfig. effective_fps 0 or audio_channels 0 are faults.
CaptureConfig build_capture_config(uint32_t effective_fps, bool captures_audio,
                                   uint32_t audio_sample_rate_hz, uint32_t audio_channels,
                                   SckPixelFormat pixel_format, SckColorSpace color_space);

// Writes `config` onto `configuration` (an SCStreamConfiguration, borrowed): queue depth, pixel
// format, minimum frame interval, colour space, dynamic range and audio, in that order. Broken
// invariants of `config` are faults.
void apply_capture_config(id configuration, const CaptureConfig& config);

}  // namespace vistrel
