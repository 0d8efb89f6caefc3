#include "capture_start.h"

#include <expected>

#include "start_options.h"

namespace vistrel {

napi::Result<ScreenCaptureStartResult> ScreenCapture::start(
    std::string, std::string, uint32_t, uint32_t, uint32_t, std::optional<std::string>,
    std::optional<ScreenCaptureStartOptions>) {
  return std::unexpected(generic_error("ScreenCapture.start is not implemented yet"));
}

}  // namespace vistrel
