#include "kestav_encoder_ring/metal_iosurface_macos.h"

#include <CoreFoundation/CoreFoundation.h>

#include <array>
#include <utility>

namespace kestav_encoder_ring {

namespace {

// Owns one Core Foundation reference made by a Create call.
class CfOwned {
 public:
  explicit CfOwned(CFTypeRef object) : object_(object) {}
  CfOwned(const CfOwned&) = delete;
  CfOwned& operator=(const CfOwned&) = delete;
  ~CfOwned() {
    if (object_ != nullptr) CFRelease(object_);
  }
  CFTypeRef get() const { return object_; }

 private:
  CFTypeRef object_;
};

CFTypeRef make_key(const char* text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

CFTypeRef make_number(int32_t value) {
  return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
}

}  // namespace

BackendResult<OwnedIoSurface> OwnedIoSurface::create_nv12(uint32_t width, uint32_t height) {
  KESTAV_CHECK(width > 0, "create_nv12 width positive");
  KESTAV_CHECK(height > 0 && height % 2 == 0, "create_nv12 height positive and even");

  const CfOwned keys[] = {CfOwned(make_key("IOSurfaceWidth")), CfOwned(make_key("IOSurfaceHeight")),
                          CfOwned(make_key("IOSurfacePixelFormat")),
                          CfOwned(make_key("IOSurfaceBytesPerElement"))};
  const CfOwned values[] = {CfOwned(make_number(static_cast<int32_t>(width))),
                            CfOwned(make_number(static_cast<int32_t>(height))),
                            CfOwned(make_number(static_cast<int32_t>(NV12_VIDEO_RANGE))),
                            CfOwned(make_number(1))};
  std::array<const void*, 4> key_refs{};
  std::array<const void*, 4> value_refs{};
  bool complete = true;
  for (size_t i = 0; i < key_refs.size(); ++i) {
    key_refs[i] = keys[i].get();
    value_refs[i] = values[i].get();
    complete = complete && key_refs[i] != nullptr && value_refs[i] != nullptr;
  }
  const CfOwned properties(
      complete
          ? CFDictionaryCreate(kCFAllocatorDefault, key_refs.data(), value_refs.data(),
                               static_cast<CFIndex>(key_refs.size()),
                               &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)
          : nullptr);
  IOSurfaceRef surface = properties.get() == nullptr
                             ? nullptr
                             : IOSurfaceCreate(static_cast<CFDictionaryRef>(properties.get()));
  if (surface == nullptr)
    return std::unexpected(RingBackendError{RingBackendError::Platform{SURFACE_CREATE_NULL}});

  OwnedIoSurface owned(surface);
  KESTAV_CHECK(IOSurfaceGetID(surface) != 0, "IOSurfaceGetID non-zero");
  return owned;
}

OwnedIoSurface& OwnedIoSurface::operator=(OwnedIoSurface&& other) noexcept {
  if (this != &other) {
    if (surface_ != nullptr) CFRelease(surface_);
    surface_ = std::exchange(other.surface_, nullptr);
  }
  return *this;
}

OwnedIoSurface::~OwnedIoSurface() {
  if (surface_ != nullptr) CFRelease(surface_);
}

IOSurfaceID OwnedIoSurface::handle() const {
  const IOSurfaceID id = IOSurfaceGetID(surface_);
  KESTAV_CHECK(id != 0, "IOSurfaceID non-zero on handle()");
  return id;
}

IOSurfaceRef OwnedIoSurface::get() const {
  KESTAV_CHECK(IOSurfaceGetID(surface_) != 0, "IOSurfaceID non-zero");
  return surface_;
}

}  // namespace kestav_encoder_ring
