/*
 * Builds NV12 IOSurfaces and owns the references to them. Creation computes the layout of two
 * planes, turns it into Core Foundation numbers, dictionaries and an array, and hands the finished
 * properties to IOSurfaceCreate. Intermediate objects sit in CfOwned wrappers that release them at
 * scope exit, and a failed step travels up as a null wrapper, so create_nv12 needs only one null
 * test on the properties. OwnedIoSurface then holds the surface's retain until it is moved from or
 * destroyed.
 */
#include "kestav_encoder_ring/metal_iosurface_macos.h"

#include <CoreFoundation/CoreFoundation.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kestav_encoder_ring {

namespace {

// Owns one Core Foundation reference made by a Create call.
class CfOwned {
 public:
  explicit CfOwned(CFTypeRef object) : object_(object) {}
  CfOwned(CfOwned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  CfOwned& operator=(CfOwned&&) = delete;
  CfOwned(const CfOwned&) = delete;
  CfOwned& operator=(const CfOwned&) = delete;
  ~CfOwned() {
    // Null is an ordinary state here, after a move or a failed Create call, and CFRelease must not
    // be given null.
    if (object_ != nullptr) CFRelease(object_);
  }
  CFTypeRef get() const { return object_; }

 private:
  CFTypeRef object_;
};

CfOwned make_number(int64_t value) {
  return CfOwned(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
}

// A dictionary of the keys to the values (which it retains); none when a value is missing.
template <size_t N>
CfOwned make_dictionary(std::array<const void*, N> keys, const CfOwned (&values)[N]) {
  std::array<const void*, N> value_refs{};
  for (size_t i = 0; i < N; ++i) {
    // The type callbacks used below retain each value, which a null pointer would crash, so a
    // missing value ends the work here and the caller sees a null dictionary.
    if (values[i].get() == nullptr) return CfOwned(nullptr);
    value_refs[i] = values[i].get();
  }
  return CfOwned(CFDictionaryCreate(kCFAllocatorDefault, keys.data(), value_refs.data(),
                                    static_cast<CFIndex>(N), &kCFTypeDictionaryKeyCallBacks,
                                    &kCFTypeDictionaryValueCallBacks));
}

// How one plane of a slot lies in its surface. IOSurface knows no pixel formats: without
// these, a '420v' surface would be one plane of width x height bytes, with no room for chroma.
struct PlaneInfo {
  int64_t width;
  int64_t height;
  int64_t bytes_per_element;
  int64_t bytes_per_row;
  int64_t offset;
  int64_t size;
};

int64_t aligned_row(int64_t bytes) {
  return static_cast<int64_t>(
      IOSurfaceAlignProperty(kIOSurfacePlaneBytesPerRow, static_cast<size_t>(bytes)));
}

// NV12 at an even height: full-size luma, then CbCr pairs at half width (rounded up) and half
// height, one after the other.
std::array<PlaneInfo, 2> nv12_planes(uint32_t width, uint32_t height) {
  // Width 1920 gives 960 pairs of 2 bytes, 1920 bytes a row before alignment. Width 5 gives 3
  // pairs, 6 bytes, so the last luma column still has chroma; plain halving would give 2.
  const int64_t chroma_width = (int64_t{width} + 1) / 2;
  const int64_t chroma_height = int64_t{height} / 2;
  const int64_t luma_row = aligned_row(width);
  const int64_t chroma_row = aligned_row(chroma_width * 2);
  const PlaneInfo luma{width, height, 1, luma_row, 0, luma_row * height};
  // Chroma starts where luma's padded rows end. At 1920 x 1080, if alignment leaves rows at 1920
  // bytes, luma takes 1920 * 1080 = 2073600 bytes, which is the chroma offset, and chroma adds
  // 1920 * 540 = 1036800.
  const PlaneInfo chroma{chroma_width, chroma_height, 2,
                         chroma_row,   luma.size,     chroma_row * chroma_height};
  return {luma, chroma};
}

CfOwned plane_dictionary(const PlaneInfo& plane) {
  const CfOwned values[] = {make_number(plane.width),
                            make_number(plane.height),
                            make_number(plane.bytes_per_element),
                            make_number(plane.bytes_per_row),
                            make_number(plane.offset),
                            make_number(plane.size)};
  // Keys and values are paired by position, so this list must keep the order of the array above.
  return make_dictionary<6>(
      {kIOSurfacePlaneWidth, kIOSurfacePlaneHeight, kIOSurfacePlaneBytesPerElement,
       kIOSurfacePlaneBytesPerRow, kIOSurfacePlaneOffset, kIOSurfacePlaneSize},
      values);
}

CfOwned nv12_properties(uint32_t width, uint32_t height) {
  const std::array<PlaneInfo, 2> planes = nv12_planes(width, height);
  const CfOwned plane_dictionaries[] = {plane_dictionary(planes[0]), plane_dictionary(planes[1])};
  std::array<const void*, 2> plane_refs{plane_dictionaries[0].get(), plane_dictionaries[1].get()};
  // The array callbacks retain both dictionaries, so neither may be null. If one is, plane_info
  // stays null and make_dictionary turns that into a null result.
  CfOwned plane_info(
      plane_refs[0] != nullptr && plane_refs[1] != nullptr
          ? CFArrayCreate(kCFAllocatorDefault, plane_refs.data(), 2, &kCFTypeArrayCallBacks)
          : nullptr);
  // Chroma is the last plane, so its end is the size the surface needs: 3110400 bytes in the 1920
  // x 1080 case, before rounding to the allocation alignment.
  const auto allocation = static_cast<int64_t>(IOSurfaceAlignProperty(
      kIOSurfaceAllocSize, static_cast<size_t>(planes[1].offset + planes[1].size)));
  const CfOwned values[] = {
      make_number(width), make_number(height),     make_number(NV12_VIDEO_RANGE),
      make_number(1),     make_number(allocation), std::move(plane_info)};
  return make_dictionary<6>({kIOSurfaceWidth, kIOSurfaceHeight, kIOSurfacePixelFormat,
                             kIOSurfaceBytesPerElement, kIOSurfaceAllocSize, kIOSurfacePlaneInfo},
                            values);
}

}  // namespace

BackendResult<OwnedIoSurface> OwnedIoSurface::create_nv12(uint32_t width, uint32_t height) {
  // These are faults, not errors, because create_slots has already refused such sizes.
  KESTAV_CHECK(width > 0, "create_nv12 width positive");
  KESTAV_CHECK(height > 0 && height % 2 == 0, "create_nv12 height positive and even");

  const CfOwned properties = nv12_properties(width, height);
  IOSurfaceRef surface = properties.get() == nullptr
                             ? nullptr
                             : IOSurfaceCreate(static_cast<CFDictionaryRef>(properties.get()));
  if (surface == nullptr)
    return std::unexpected(RingBackendError{RingBackendError::Platform{SURFACE_CREATE_NULL}});

  // Takes over the retain from IOSurfaceCreate before the ID check, so a fault that unwinds from
  // there still releases the surface.
  OwnedIoSurface owned(surface);
  KESTAV_CHECK(IOSurfaceGetID(surface) != 0, "IOSurfaceGetID non-zero");
  return owned;
}

OwnedIoSurface& OwnedIoSurface::operator=(OwnedIoSurface&& other) noexcept {
  // Without this test a self-move would release the surface and then keep the dangling reference.
  if (this != &other) {
    if (surface_ != nullptr) CFRelease(surface_);
    surface_ = std::exchange(other.surface_, nullptr);
  }
  return *this;
}

OwnedIoSurface::~OwnedIoSurface() {
  // Null after a move, when another wrapper holds the retain.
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
