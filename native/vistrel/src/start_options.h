// The options of ScreenCapture.start: reading them from JavaScript, checking them and filling in
// defaults, and the output size computed from the source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <CoreGraphics/CoreGraphics.h>
#include <node_api.h>

#include "config.h"
#include "napi/napi.h"

namespace vistrel {

// In points, in the source's content coordinates.
struct ScreenCaptureRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// As read from JavaScript; every key is optional.
struct ScreenCaptureStartOptions {
  std::optional<bool> show_cursor_clicks = std::nullopt;
  std::optional<ScreenCaptureRect> capture_rect = std::nullopt;
  std::optional<std::string> color_range = std::nullopt;
  std::optional<std::string> color_space = std::nullopt;
  std::optional<uint32_t> max_output_width = std::nullopt;
  std::optional<uint32_t> max_output_height = std::nullopt;
};

// Readers (JavaScript thread). Errors end in " on ScreenCaptureRect.<key>" or
// " on ScreenCaptureStartOptions.<key>"; the first failing key stops the read.
napi::Result<ScreenCaptureRect> read_screen_capture_rect(napi_env env, napi_value value);
napi::Result<ScreenCaptureStartOptions> read_screen_capture_start_options(napi_env env,
                                                                          napi_value value);

inline constexpr uint32_t DEFAULT_MAX_OUTPUT_WIDTH = 3840;
inline constexpr uint32_t DEFAULT_MAX_OUTPUT_HEIGHT = 2160;

struct NormalizedStartOptions {
  std::optional<CGRect> capture_rect;
  uint32_t max_output_width = DEFAULT_MAX_OUTPUT_WIDTH;    // even, at least 2
  uint32_t max_output_height = DEFAULT_MAX_OUTPUT_HEIGHT;  // even, at least 2
  bool shows_cursor = false;
  SckColorSpace color_space = SckColorSpace::Srgb;
  SckPixelFormat pixel_format = SckPixelFormat::Yuv420VideoRange;
};

// Checks the options and fills in their defaults; every error is InvalidArg.
napi::Result<NormalizedStartOptions> normalize_start_options(
    std::optional<ScreenCaptureStartOptions> options);

struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The pixel size of what is captured: the capture rectangle, else the content rectangle, times
// the scale; else the requested size when both sides are given, else the source size. Both
// results are even and at least 2.
PixelSize resolve_source_pixels(uint32_t requested_width, uint32_t requested_height,
                                std::optional<CGRect> capture_rect,
                                std::optional<CGRect> content_rect,
                                std::optional<float> point_pixel_scale, uint32_t source_width,
                                uint32_t source_height);

// `src_w` x `src_h` scaled down (never up), aspect kept, to fit the largest size; even, at
// least 2.
PixelSize cap_output_dims(uint32_t src_w, uint32_t src_h, uint32_t max_w, uint32_t max_h);

}  // namespace vistrel
