// An owned VideoToolbox pixel-transfer session (copy, convert and scale one pixel buffer into
// another) and the making of a pixel buffer over an existing IOSurface.
#pragma once

#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>
#include <VideoToolbox/VideoToolbox.h>

#include <cstdint>
#include <expected>
#include <string_view>

namespace kestav_encoder_ring {

inline constexpr std::string_view VT_PIXEL_TRANSFER_LABEL = "vt-pixel-transfer";
inline constexpr std::string_view CV_CREATE_IOSURFACE_LABEL = "cv-create-iosurface";

struct VtError {
  enum class Kind { SessionCreateFailed, CallFailed };
  Kind kind;
  int64_t status;          // the failed call's OSStatus; 0 when it returned no object
  std::string_view label;  // names the failing interface

  bool operator==(const VtError&) const = default;
};

class VtPixelTransfer {
 public:
  // The session keeps VideoToolbox's default transfer properties.
  static std::expected<VtPixelTransfer, VtError> create();

  // A new pixel buffer over `surface`, taking its size and format from the surface; the caller
  // owns the returned retain. Width and height only guard against a zero size.
  static std::expected<CVPixelBufferRef, VtError> wrap_iosurface(IOSurfaceRef surface,
                                                                 uint32_t width, uint32_t height);

  VtPixelTransfer(VtPixelTransfer&& other) noexcept;
  VtPixelTransfer& operator=(VtPixelTransfer&& other) noexcept;
  VtPixelTransfer(const VtPixelTransfer&) = delete;
  VtPixelTransfer& operator=(const VtPixelTransfer&) = delete;
  ~VtPixelTransfer();

  // Synchronous: on success the destination holds the converted frame. Neither buffer changes
  // owner.
  std::expected<void, VtError> transfer(CVPixelBufferRef source, CVPixelBufferRef destination);

 private:
  explicit VtPixelTransfer(VTPixelTransferSessionRef session) : session_(session) {}
  void invalidate_and_release();

  VTPixelTransferSessionRef session_;
};

}  // namespace kestav_encoder_ring
