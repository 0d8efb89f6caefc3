/*
 * Copies images between pixel buffers through a VideoToolbox transfer session that one object
 * owns. A caller creates the session, wraps IOSurfaces as pixel buffers where needed and passes
 * source and destination to the transfer. Framework failures come back as a VtError with the
 * status code and a label, while null or zero arguments fail a KESTAV_CHECK.
 */
#include "kestav_encoder_ring/vt_compression_macos.h"

#include <utility>

#include "kestav_encoder_ring/backend.h"

namespace kestav_encoder_ring {

std::expected<VtPixelTransfer, VtError> VtPixelTransfer::create() {
  VTPixelTransferSessionRef session = nullptr;
  const OSStatus status = VTPixelTransferSessionCreate(kCFAllocatorDefault, &session);
  // A null session counts as a failure even with noErr, so an object returned from here starts
  // with a session.
  if (status != noErr || session == nullptr) {
    if (session != nullptr) CFRelease(session);
    return std::unexpected(
        VtError{VtError::Kind::SessionCreateFailed, status, VT_PIXEL_TRANSFER_LABEL});
  }
  return VtPixelTransfer(session);
}

// The caller owns the returned buffer and must release it. The surface sets the buffer's size;
// width and height are only checked to be positive.
std::expected<CVPixelBufferRef, VtError> VtPixelTransfer::wrap_iosurface(IOSurfaceRef surface,
                                                                         uint32_t width,
                                                                         uint32_t height) {
  KESTAV_CHECK(surface != nullptr, "wrap source IOSurface non-null");
  KESTAV_CHECK(width > 0 && height > 0, "wrap dims positive");
  CVPixelBufferRef buffer = nullptr;
  const CVReturn status =
      CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, surface, nullptr, &buffer);
  if (status != kCVReturnSuccess || buffer == nullptr) {
    if (buffer != nullptr) CVPixelBufferRelease(buffer);
    return std::unexpected(VtError{VtError::Kind::CallFailed, status, CV_CREATE_IOSURFACE_LABEL});
  }
  return buffer;
}

// Emptying the source leaves one owner, so the source's destructor releases nothing.
VtPixelTransfer::VtPixelTransfer(VtPixelTransfer&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)) {}

VtPixelTransfer& VtPixelTransfer::operator=(VtPixelTransfer&& other) noexcept {
  if (this != &other) {
    // The session held so far must go before its pointer is overwritten, or it would leak.
    invalidate_and_release();
    session_ = std::exchange(other.session_, nullptr);
  }
  return *this;
}

VtPixelTransfer::~VtPixelTransfer() {
  invalidate_and_release();
}

void VtPixelTransfer::invalidate_and_release() {
  if (session_ == nullptr) return;
  // Invalidation tears the session down at once; it needs a live reference, so it comes before the
  // release.
  VTPixelTransferSessionInvalidate(session_);
  CFRelease(session_);
  session_ = nullptr;
}

std::expected<void, VtError> VtPixelTransfer::transfer(CVPixelBufferRef source,
                                                       CVPixelBufferRef destination) {
  KESTAV_CHECK(source != nullptr, "source pixel buffer non-null");
  KESTAV_CHECK(destination != nullptr, "destination pixel buffer non-null");
  const OSStatus status = VTPixelTransferSessionTransferImage(session_, source, destination);
  if (status != noErr)
    return std::unexpected(VtError{VtError::Kind::CallFailed, status, VT_PIXEL_TRANSFER_LABEL});
  return {};
}

}  // namespace kestav_encoder_ring
