// Starting a capture's stream: the content filter, the sample queue and the start result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <dispatch/dispatch.h>
#include <node_api.h>
#include <objc/runtime.h>

#include "capture.h"
#include "napi/napi.h"
#include "objc.h"

namespace vistrel {

// What ScreenCapture.start resolves with.
struct ScreenCaptureStartResult {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 0;  // the effective rate (requested, 30 for 0, at most 240)
  std::string pixel_format;
};

// {width, height, frameRate, pixelFormat} as one napi_define_properties (JavaScript thread).
napi::Result<napi_value> write_screen_capture_start_result(napi_env env,
                                                           const ScreenCaptureStartResult& result);

struct SourceFilter {
  objc::Retained<id> filter;  // SCContentFilter
  uint32_t width = 0;
  uint32_t height = 0;
};

// The content filter for display or window `source_id` of `content` (borrowed); width and height
// are the requested ones, or the source's where a requested one is 0.
napi::Result<SourceFilter> build_filter_for_source(id content, uint32_t source_id,
                                                   std::string_view source_kind,
                                                   uint32_t requested_width,
                                                   uint32_t requested_height);

// `capture_id` without leading and trailing Unicode White_Space; none when nothing is left.
std::optional<std::string> trim_capture_id(std::string_view capture_id);

// A new serial, user-interactive queue labelled after the source; the caller owns it.
DispatchQueue build_scstream_sample_queue(std::string_view source_kind, uint32_t source_id);

}  // namespace vistrel
