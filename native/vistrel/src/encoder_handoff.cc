#include "encoder_handoff.h"

#include <IOSurface/IOSurface.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "callbacks.h"
#include "capture.h"
#include "config.h"
#include "encoder_attach.h"
#include "objc.h"
#include "video_delivery.h"

namespace vistrel {
namespace {

using kestav_encoder_ring::EncoderFrameRate;

constexpr OSType FORMAT_420V = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
// '420f' differs from '420v' only in this bit.
constexpr OSType FULL_RANGE_BIT = 0x10;

// The queued surfaces are the stream's own, and it renders only into surfaces nobody holds: a
// queue as deep as the stream's would leave it nowhere to render.
static_assert(EXTERNAL_QUEUE_CAP < CaptureConfig{}.queue_depth);

// The frame's IOSurface, retained for the attachment, when the frame can travel without a copy.
// The lock only asks whether the pixels can be reached; it is read-only, so the surface's seed
// (which a read-write unlock moves, telling readers the pixels changed) stays as it is.
objc::Retained<IOSurfaceRef> zero_copy_surface(const EncoderAttachment& attachment,
                                               CVPixelBufferRef buffer) {
  if ((CVPixelBufferGetPixelFormatType(buffer) | FULL_RANGE_BIT) != FORMAT_420V) return {};
  const auto size = std::pair{static_cast<uint32_t>(CVPixelBufferGetWidth(buffer)),
                              static_cast<uint32_t>(CVPixelBufferGetHeight(buffer))};
  if (size != attachment.dimensions()) return {};
  if (CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess)
    return {};
  auto surface = objc::Retained<IOSurfaceRef>::retain(CVPixelBufferGetIOSurface(buffer));
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return surface;
}

void send_ring_full_diagnostic(CaptureInner& inner) {
  std::string capture_id = copy_capture_id(inner).value_or(std::string());
  auto state = inner.state.lock();
  if (!state || (*state)->encoder_diagnostic_callback == nullptr) return;
  send(inner, *(*state)->encoder_diagnostic_callback,
       EncoderDiagnosticMessage{ENCODER_RING_FULL, std::move(capture_id)});
}

}  // namespace

napi::Result<void> ScreenCapture::attach_encoder(uint32_t width, uint32_t height,
                                                 std::optional<uint32_t> fps) {
  // Making the attachment, and dropping a previous one, calls VideoToolbox and CoreVideo on the
  // JavaScript thread, which has no pool of its own.
  objc::AutoreleasePool pool;
  if (width == 0 || height == 0) {
    return std::unexpected(
        napi::Error{napi_invalid_arg, "ScreenCapture.attachEncoder requires positive dimensions"});
  }
  const EncoderFrameRate frame_rate = EncoderFrameRate::from_fps(fps.value_or(DEFAULT_ENCODER_FPS));
  auto attachment = EncoderAttachment::try_new_with_frame_rate(width, height, frame_rate);
  if (!attachment) {
    return std::unexpected(
        napi::Error{napi_generic_failure, "attachEncoder failed: " + attachment.error().text()});
  }
  {
    std::unique_lock lock(inner->encoder_attachment.lock);
    // The previous attachment is detached by its drop, here when this was its last reference,
    // else on the sample queue once the frame holding it is done.
    std::shared_ptr<EncoderAttachment> previous =
        std::exchange(inner->encoder_attachment.value, std::move(*attachment));
    previous.reset();
    // Under the write lock, so the flag always describes the field: an attach and a stop's
    // detach cannot interleave their halves.
    inner->encoder_attached.store(true, std::memory_order_relaxed);
  }
  inner->ring_full_reported.store(false, std::memory_order_relaxed);
  return {};
}

void detach_encoder(CaptureInner& inner) {
  std::unique_lock lock(inner.encoder_attachment.lock);
  std::shared_ptr<EncoderAttachment> taken = std::exchange(inner.encoder_attachment.value, nullptr);
  if (taken != nullptr) {
    taken->detach();
    taken.reset();
  }
  inner.encoder_attached.store(false, std::memory_order_relaxed);
}

void ScreenCapture::detach_encoder() {
  // The attachment's drop calls VideoToolbox on the JavaScript thread; stop and the finaliser
  // run the shared body inside pools of their own.
  objc::AutoreleasePool pool;
  vistrel::detach_encoder(*inner);
}

bool ScreenCapture::is_encoder_attached() const {
  std::shared_lock lock(inner->encoder_attachment.lock);
  const auto& attachment = inner->encoder_attachment.value;
  return attachment != nullptr && attachment->is_attached();
}

uint32_t ScreenCapture::encoder_ring_full_count() const {
  std::shared_lock lock(inner->encoder_attachment.lock);
  const auto& attachment = inner->encoder_attachment.value;
  if (attachment == nullptr) return 0;
  return static_cast<uint32_t>(
      std::min<uint64_t>(attachment->stats().dropped, std::numeric_limits<uint32_t>::max()));
}

void submit_encoder_ring_frame(CaptureInner& inner, CVPixelBufferRef pixel_buffer, int64_t pts_us) {
  if (!inner.encoder_attached.load(std::memory_order_relaxed)) return;
  std::shared_ptr<EncoderAttachment> attachment;
  {
    std::shared_lock lock(inner.encoder_attachment.lock);
    attachment = inner.encoder_attachment.value;
  }
  if (attachment == nullptr || !attachment->is_attached()) return;

  const uint64_t dropped_before = attachment->stats().dropped;
  bool queued = false;
  if (auto surface = zero_copy_surface(*attachment, pixel_buffer)) {
    // The attachment takes over our retain whatever it answers.
    queued = attachment->submit_external_surface(surface.take(), pts_us).has_value();
  }
  if (!queued) (void)attachment->submit_with_blit(pixel_buffer, pts_us);

  if (attachment->stats().dropped > dropped_before && !inner.ring_full_reported.exchange(true)) {
    send_ring_full_diagnostic(inner);
  }
  // When the attachment was replaced or removed meanwhile, its drop runs here.
  attachment.reset();
}

}  // namespace vistrel
