#include "capture.h"

#include "audio_pool.h"
#include "napi/fault.h"

namespace vistrel {

ScreenCapture ScreenCapture::create() {
  auto pool = MacAudioFramePool::create(MAC_AUDIO_POOL_CAP, MAX_FRAME_BYTES_PER_SLOT);
  if (!pool) {
    NAPI_FAULT(
        "internal error: entered unreachable code: MAC_AUDIO_POOL_CAP and "
        "MAX_FRAME_BYTES_PER_SLOT must validate");
  }
  return ScreenCapture(std::make_shared<CaptureInner>(std::move(*pool)));
}

ScreenCapture::ScreenCapture(std::shared_ptr<CaptureInner> capture_inner)
    : inner(std::move(capture_inner)) {}

ScreenCapture::~ScreenCapture() {
  drop();
}

napi::Result<StateGuard> lock_state(CaptureInner& inner) {
  auto locked = inner.state.lock();
  if (!locked) {
    locked.error().unlock();
    return std::unexpected(generic_error("ScreenCapture state lock poisoned"));
  }
  return std::move(*locked);
}

napi::Error generic_error(std::string_view message) {
  return {napi_generic_failure, std::string(message)};
}

}  // namespace vistrel
