// The owning wrapper of one IOSurface, and the maker of the ring's NV12 slot surfaces.
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstdint>

#include "kestav_encoder_ring/backend.h"

namespace kestav_encoder_ring {

class OwnedIoSurface {
 public:
  // A '420v' surface of exactly width x height; the height must be even.
  static BackendResult<OwnedIoSurface> create_nv12(uint32_t width, uint32_t height);

  // Takes over the retain the caller holds.
  explicit OwnedIoSurface(IOSurfaceRef surface) : surface_(surface) {}
  OwnedIoSurface(OwnedIoSurface&& other) noexcept : surface_(other.surface_) {
    other.surface_ = nullptr;
  }
  OwnedIoSurface& operator=(OwnedIoSurface&& other) noexcept;
  OwnedIoSurface(const OwnedIoSurface&) = delete;
  OwnedIoSurface& operator=(const OwnedIoSurface&) = delete;
  ~OwnedIoSurface();

  IOSurfaceID handle() const;
  // The surface reference, still owned by this wrapper.
  IOSurfaceRef get() const;

 private:
  IOSurfaceRef surface_;
};

}  // namespace kestav_encoder_ring
