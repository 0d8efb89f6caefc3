/*
 * Simulates IOSurface: each surface keeps its pixels in one zero-filled block, and the C API
 * answers from its layout and counters. IOSurfaceCreate turns a property dictionary into an
 * ImageLayout, which create_surface joins to a fresh ID and storage; image_layout computes such a
 * layout from a pixel format instead. Functions that take an IOSurfaceRef resolve it with
 * surface_of and, when no surface is behind it, answer an error, zero or null, or do nothing.
 * Locks are counted by kind under the surface's mutex, and ending a read-write lock advances the
 * seed that tells readers to look again.
 */
#include "iosurface.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core_media_object.h"
#include "core_media_scenario.h"

namespace macos_sim {
namespace {

// Rounds up to a multiple of `alignment`, which must not be zero: with 64, 100 becomes 163 / 64 *
// 64 = 128, while 0 and 128 stay as they are.
size_t align_up(size_t value, size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

Class surface_class() {
  static const Class cls = sim_class<Surface>("IOSurface");
  return cls;
}

// The atomic counter gives concurrent creators different IDs. Zero is skipped when the counter
// wraps, because IOSurfaceGetID answers 0 for no surface.
IOSurfaceID next_surface_id() {
  static std::atomic<IOSurfaceID> next{1};
  IOSurfaceID surface_id = next.fetch_add(1);
  while (surface_id == 0) surface_id = next.fetch_add(1);
  return surface_id;
}

// The key is made immortal, so no release by a caller can end it.
CFStringRef constant_key(const char* text) {
  return reinterpret_cast<CFStringRef>(
      immortal(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8)));
}

// Matches the exact class, not subclasses. Callers use it before casting a dictionary value, whose
// type the caller of IOSurfaceCreate chose.
bool is_instance_of(const void* object, const char* class_name) {
  return object != nullptr &&
         object_getClass(static_cast<id>(const_cast<void*>(object))) == objc_getClass(class_name);
}

// A dictionary value read as a size. Absent answers `fallback`; anything that is not a whole
// number from 0 to MAX_ALLOCATION_SIZE answers none, so that every sum below stays exact.
std::optional<size_t> size_property(CFDictionaryRef properties, CFStringRef key,
                                    std::optional<size_t> fallback) {
  const void* value = CFDictionaryGetValue(properties, key);
  // The fallback is returned unchecked and may itself be none, which is how dimension_property
  // makes a key mandatory.
  if (value == nullptr) return fallback;
  int64_t number = 0;
  // The class test must come first, since the cast and CFNumberGetValue rely on it. The 64-bit
  // read leaves room for the allocation limit of 2^33, which 32 bits could not hold.
  if (!is_instance_of(value, "CFNumber") ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number) ||
      number < 0 || static_cast<uint64_t>(number) > MAX_ALLOCATION_SIZE) {
    return std::nullopt;
  }
  return static_cast<size_t>(number);
}

// One region from the keys of a plane dictionary or of the surface itself; `next_offset` is
// where the region lies when no offset is given. None when a key is malformed or the sizes
// cannot hold the pixels.
std::optional<PlaneLayout> region_layout(CFDictionaryRef keys, size_t width, size_t height,
                                         CFStringRef bytes_per_element_key,
                                         CFStringRef bytes_per_row_key, CFStringRef offset_key,
                                         CFStringRef size_key, size_t next_offset) {
  PlaneLayout plane{.width = width, .height = height};
  auto element = size_property(keys, bytes_per_element_key, 1);
  if (!element || *element == 0 || *element > MAX_BYTES_PER_ELEMENT) return std::nullopt;
  plane.bytes_per_element = *element;
  // The least a row can occupy. With both limits applied it is at most 16384 * 16 = 262144 bytes.
  const size_t tight_row = width * plane.bytes_per_element;
  // Only the default row is aligned: 100 pixels of 4 bytes give 400, rounded up to 448. A row
  // given by the caller is taken as it is, provided it holds the 400 bytes.
  auto row = size_property(keys, bytes_per_row_key, align_up(tight_row, ROW_ALIGNMENT));
  if (!row || *row < tight_row) return std::nullopt;
  plane.bytes_per_row = *row;
  // A null offset key means the region starts at 0, and a null size key below means its size is
  // always rows times height. The surface's own region uses both.
  auto offset = offset_key == nullptr ? std::optional<size_t>(0)
                                      : size_property(keys, offset_key, next_offset);
  // The product stays within 64 bits, at most 2^33 * 2^14 = 2^47, but as a fallback it can exceed
  // MAX_ALLOCATION_SIZE; surface_layout refuses that at its end.
  auto size = size_key == nullptr ? std::optional<size_t>(plane.bytes_per_row * height)
                                  : size_property(keys, size_key, plane.bytes_per_row * height);
  if (!offset || !size || *size < plane.bytes_per_row * height) return std::nullopt;
  plane.offset = *offset;
  plane.size = *size;
  return plane;
}

std::optional<size_t> dimension_property(CFDictionaryRef properties, CFStringRef key) {
  // With no fallback, a missing key is refused just like a zero, malformed or oversized one.
  auto value = size_property(properties, key, std::nullopt);
  if (!value || *value == 0 || *value > MAX_IMAGE_DIMENSION) return std::nullopt;
  return value;
}

// The layout IOSurfaceCreate gives `properties`: planes only from kIOSurfacePlaneInfo, else
// one region of the surface's own width, height and bytes per element.
std::optional<ImageLayout> surface_layout(CFDictionaryRef properties) {
  auto width = dimension_property(properties, kIOSurfaceWidth);
  auto height = dimension_property(properties, kIOSurfaceHeight);
  auto format = size_property(properties, kIOSurfacePixelFormat, 0);
  // The format is optional and reads as 0 when absent. It must fit 32 bits, or the cast to OSType
  // below would cut it short.
  if (!width || !height || !format || *format > UINT32_MAX) return std::nullopt;
  ImageLayout layout{
      .pixel_format = static_cast<OSType>(*format), .width = *width, .height = *height};
  // One past the furthest byte that a region reaches; the allocation must cover it.
  size_t end = 0;
  const void* plane_info = CFDictionaryGetValue(properties, kIOSurfacePlaneInfo);
  if (plane_info == nullptr) {
    // plane_count stays 0 on this path, although planes[0] describes the pixels. plane_of and
    // region_count depend on that convention.
    auto region = region_layout(properties, *width, *height, kIOSurfaceBytesPerElement,
                                kIOSurfaceBytesPerRow, nullptr, nullptr, 0);
    if (!region) return std::nullopt;
    layout.planes[0] = *region;
    end = region->size;
  } else {
    if (!is_instance_of(plane_info, "CFArray")) return std::nullopt;
    const auto planes = static_cast<CFArrayRef>(plane_info);
    const CFIndex count = CFArrayGetCount(planes);
    // An empty plane array is refused rather than read as a surface without planes. The upper
    // bound keeps the loop inside the fixed `planes` array.
    if (count < 1 || static_cast<size_t>(count) > MAX_PLANES) return std::nullopt;
    layout.plane_count = static_cast<size_t>(count);
    for (size_t p = 0; p < layout.plane_count; ++p) {
      const void* entry = CFArrayGetValueAtIndex(planes, static_cast<CFIndex>(p));
      if (!is_instance_of(entry, "CFDictionary")) return std::nullopt;
      const auto keys = static_cast<CFDictionaryRef>(entry);
      auto plane_width = dimension_property(keys, kIOSurfacePlaneWidth);
      auto plane_height = dimension_property(keys, kIOSurfacePlaneHeight);
      if (!plane_width || !plane_height) return std::nullopt;
      // Planes without an offset follow one another.
      const size_t next = p == 0 ? 0 : layout.planes[p - 1].offset + layout.planes[p - 1].size;
      // The default offset is the end of the plane before it in the array: if plane 0 is 100 by
      // 100 with one byte per element, its rows are 128 bytes and plane 1 starts at 12800.
      auto plane = region_layout(keys, *plane_width, *plane_height, kIOSurfacePlaneBytesPerElement,
                                 kIOSurfacePlaneBytesPerRow, kIOSurfacePlaneOffset,
                                 kIOSurfacePlaneSize, next);
      if (!plane) return std::nullopt;
      layout.planes[p] = *plane;
      // Explicit offsets can place an earlier plane after a later one, so the last plane does not
      // necessarily end furthest out.
      end = std::max(end, plane->offset + plane->size);
    }
  }
  auto allocation = size_property(properties, kIOSurfaceAllocSize, end);
  // The upper limit is tested again because size_property checks only a value it was given, and
  // the fallback `end` may be larger.
  if (!allocation || *allocation < end || *allocation > MAX_ALLOCATION_SIZE) return std::nullopt;
  layout.allocation_size = *allocation;
  return layout;
}

// The region a plane index reaches: a surface without planes answers for plane 0 as for the
// whole surface, so that callers can treat both kinds alike (IOSurface's own rule).
const PlaneLayout* plane_of(IOSurfaceRef buffer, size_t plane_index) {
  // The pointer leads into the surface's own layout and is valid only while the surface lives. An
  // index out of range answers null, such as 1 on a surface without planes.
  Surface* surface = surface_of(buffer);
  if (surface == nullptr) return nullptr;
  if (plane_index < surface->layout.plane_count) return &surface->layout.planes[plane_index];
  if (plane_index == 0 && surface->layout.plane_count == 0) return &surface->layout.planes[0];
  return nullptr;
}

// Compares the text, so an equal string made by the caller matches as well as the constant. A
// string too long for the buffer makes CFStringGetCString fail and counts as different; the
// longest name compared here has 25 characters.
bool same_text(CFStringRef string, const char* text) {
  char buffer[64];
  return CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8) &&
         std::strcmp(buffer, text) == 0;
}

}  // namespace

// The two formats differ in the range of their sample values, not in how the planes are laid out.
bool is_nv12(OSType pixel_format) {
  return pixel_format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
         pixel_format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}

std::optional<ImageLayout> image_layout(OSType pixel_format, size_t width, size_t height) {
  // Only the upper bound is checked: a zero width or height passes and yields regions of size 0.
  if (width > MAX_IMAGE_DIMENSION || height > MAX_IMAGE_DIMENSION) return std::nullopt;
  ImageLayout layout;
  layout.pixel_format = pixel_format;
  layout.width = width;
  layout.height = height;
  if (is_nv12(pixel_format)) {
    layout.plane_count = 2;
    const size_t luma_row = align_up(width, ROW_ALIGNMENT);
    layout.planes[0] = PlaneLayout{width, height, 1, luma_row, 0, luma_row * height};
    // Chroma has half the resolution, rounded up so that an odd last column or row still has a
    // sample. For 101 by 51, luma takes 128 * 51 = 6528 bytes; chroma is 51 by 26 with rows of 102
    // bytes aligned to 128, so 3328 bytes from offset 6528, and the allocation is 9856.
    const size_t chroma_width = (width + 1) / 2;
    const size_t chroma_height = (height + 1) / 2;
    const size_t chroma_row = align_up(chroma_width * 2, ROW_ALIGNMENT);
    layout.planes[1] = PlaneLayout{chroma_width, chroma_height,         2,
                                   chroma_row,   layout.planes[0].size, chroma_row * chroma_height};
    layout.allocation_size = layout.planes[1].offset + layout.planes[1].size;
    return layout;
  }
  // The packed formats the simulation knows have four bytes per pixel.
  layout.plane_count = 0;
  // A width of 1920 gives 7680 bytes, already a multiple of 64, so no padding is added.
  const size_t row = align_up(width * 4, ROW_ALIGNMENT);
  layout.planes[0] = PlaneLayout{width, height, 4, row, 0, row * height};
  layout.allocation_size = layout.planes[0].size;
  return layout;
}

PixelStorage::PixelStorage(size_t size) {
  // The extra ROW_ALIGNMENT bytes make room for moving the start forward by up to 63 bytes while
  // `size` bytes still follow it. They also make the request nonzero for an empty image.
  block_ = std::calloc(1, size + ROW_ALIGNMENT);
  // data_ stays null, which is the sign create_surface looks for.
  if (block_ == nullptr) return;
  auto address = reinterpret_cast<uintptr_t>(block_);
  data_ = reinterpret_cast<uint8_t*>(align_up(address, ROW_ALIGNMENT));
}

PixelStorage::~PixelStorage() {
  // Frees the address calloc returned, not data_, which may lie further in.
  std::free(block_);
}

Surface::Surface(IOSurfaceID surface_id, const ImageLayout& image)
    : id(surface_id), layout(image), storage(image.allocation_size) {}

Surface* surface_of(IOSurfaceRef surface) {
  return payload_if<Surface>(surface, surface_class());
}

IOSurfaceRef create_surface(const ImageLayout& layout) {
  id object = make<Surface>(surface_class(), next_surface_id(), layout);
  // The object exists before its memory is known to be there, so a failed allocation is undone by
  // releasing it, which destroys the payload. The ID it took is not reused.
  if (payload<Surface>(object).storage.data() == nullptr) {
    release(object);
    return nullptr;
  }
  return reinterpret_cast<IOSurfaceRef>(object);
}

kern_return_t lock_surface(Surface& surface, IOSurfaceLockOptions options, uint32_t* seed) {
  // The mutex protects the counters only for the length of this call. A surface lock excludes
  // nobody: several locks of either kind can be held at once, and the call does not wait for them
  // to end.
  std::lock_guard guard(surface.lock_mutex);
  ++((options & kIOSurfaceLockReadOnly) != 0 ? surface.read_only_locks : surface.read_write_locks);
  if (seed != nullptr) *seed = surface.seed.load();
  return KERN_SUCCESS;
}

// The unlock must name the kind of its lock, as CoreVideo's must: IOSurface leaves a mismatch
// undefined (a read-only lock unlocked for writing makes every reader drop its cached pixels,
// a read-write one unlocked read-only hides the writer's change), so it ends the process here.
kern_return_t unlock_surface(Surface& surface, IOSurfaceLockOptions options, uint32_t* seed) {
  std::lock_guard guard(surface.lock_mutex);
  // Unlocking a surface with no lock at all is an ordinary error; only a lock of the other kind
  // being held leads to the fault below.
  if (surface.read_only_locks + surface.read_write_locks == 0) return IO_RETURN_ERROR;
  const bool read_only = (options & kIOSurfaceLockReadOnly) != 0;
  uint32_t& locks = read_only ? surface.read_only_locks : surface.read_write_locks;
  if (locks == 0) {
    fault(read_only ? "IOSurfaceUnlock read-only on a surface locked read-write"
                    : "IOSurfaceUnlock read-write on a surface locked read-only");
  }
  --locks;
  // A writer may have changed the pixels: readers that cached them must look again.
  if (!read_only) surface.seed.fetch_add(1);
  // Read after the advance, so a writer learns the value its own unlock produced: a seed of 4 is
  // reported as 5. A read-only unlock reports it unchanged.
  if (seed != nullptr) *seed = surface.seed.load();
  return KERN_SUCCESS;
}

}  // namespace macos_sim

using macos_sim::Surface;
using macos_sim::surface_of;

// These keys are built during static initialisation and are null until then, so code that runs
// earlier must not use them.
const CFStringRef kIOSurfaceWidth = macos_sim::constant_key("IOSurfaceWidth");
const CFStringRef kIOSurfaceHeight = macos_sim::constant_key("IOSurfaceHeight");
const CFStringRef kIOSurfacePixelFormat = macos_sim::constant_key("IOSurfacePixelFormat");
const CFStringRef kIOSurfaceBytesPerElement = macos_sim::constant_key("IOSurfaceBytesPerElement");
const CFStringRef kIOSurfaceBytesPerRow = macos_sim::constant_key("IOSurfaceBytesPerRow");
const CFStringRef kIOSurfaceAllocSize = macos_sim::constant_key("IOSurfaceAllocSize");
const CFStringRef kIOSurfacePlaneInfo = macos_sim::constant_key("IOSurfacePlaneInfo");
const CFStringRef kIOSurfacePlaneWidth = macos_sim::constant_key("IOSurfacePlaneWidth");
const CFStringRef kIOSurfacePlaneHeight = macos_sim::constant_key("IOSurfacePlaneHeight");
const CFStringRef kIOSurfacePlaneBytesPerElement =
    macos_sim::constant_key("IOSurfacePlaneBytesPerElement");
const CFStringRef kIOSurfacePlaneBytesPerRow = macos_sim::constant_key("IOSurfacePlaneBytesPerRow");
const CFStringRef kIOSurfacePlaneOffset = macos_sim::constant_key("IOSurfacePlaneOffset");
const CFStringRef kIOSurfacePlaneSize = macos_sim::constant_key("IOSurfacePlaneSize");

extern "C" {

// The result is +1 and the caller's to release. Null properties are refused before the scenario is
// asked for an injected failure; properties that surface_layout rejects also answer null.
IOSurfaceRef IOSurfaceCreate(CFDictionaryRef properties) {
  if (properties == nullptr) return nullptr;
  if (macos_sim::surface_create_fails()) return nullptr;
  auto layout = macos_sim::surface_layout(properties);
  if (!layout) return nullptr;
  return macos_sim::create_surface(*layout);
}

size_t IOSurfaceAlignProperty(CFStringRef property, size_t value) {
  if (property == nullptr) return value;
  // Only the two row keys have an alignment: 100 becomes 128. A null key or a different property
  // gives the value back unchanged.
  if (macos_sim::same_text(property, "IOSurfaceBytesPerRow") ||
      macos_sim::same_text(property, "IOSurfacePlaneBytesPerRow")) {
    return macos_sim::align_up(value, macos_sim::ROW_ALIGNMENT);
  }
  return value;
}

IOSurfaceID IOSurfaceGetID(IOSurfaceRef buffer) {
  Surface* surface = surface_of(buffer);
  return surface == nullptr ? 0 : surface->id;
}

kern_return_t IOSurfaceLock(IOSurfaceRef buffer, IOSurfaceLockOptions options, uint32_t* seed) {
  Surface* surface = surface_of(buffer);
  if (surface == nullptr) return macos_sim::IO_RETURN_BAD_ARGUMENT;
  // The reference is checked before the injected status. An injected failure returns before
  // anything is counted, so the caller holds no lock and must not unlock.
  if (kern_return_t injected = macos_sim::injected_surface_lock(); injected != KERN_SUCCESS) {
    return injected;
  }
  return macos_sim::lock_surface(*surface, options, seed);
}

kern_return_t IOSurfaceUnlock(IOSurfaceRef buffer, IOSurfaceLockOptions options, uint32_t* seed) {
  Surface* surface = surface_of(buffer);
  if (surface == nullptr) return macos_sim::IO_RETURN_BAD_ARGUMENT;
  // An injected failure leaves the lock counted as held and the seed where it was.
  if (kern_return_t injected = macos_sim::injected_surface_unlock(); injected != KERN_SUCCESS) {
    return injected;
  }
  return macos_sim::unlock_surface(*surface, options, seed);
}

uint32_t IOSurfaceGetSeed(IOSurfaceRef buffer) {
  Surface* surface = surface_of(buffer);
  // The seed is atomic, so it can be read without a lock on the surface.
  return surface == nullptr ? 0 : surface->seed.load();
}

void IOSurfaceIncrementUseCount(IOSurfaceRef buffer) {
  // The use count is separate from the retain count and does not keep the surface alive.
  if (Surface* surface = surface_of(buffer)) surface->use_count.fetch_add(1);
}

// A decrement below zero is left visible (the count goes negative) so that an unbalanced
// caller shows up in the use count instead of being hidden.
void IOSurfaceDecrementUseCount(IOSurfaceRef buffer) {
  if (Surface* surface = surface_of(buffer)) surface->use_count.fetch_sub(1);
}

int32_t IOSurfaceGetUseCount(IOSurfaceRef buffer) {
  Surface* surface = surface_of(buffer);
  return surface == nullptr ? 0 : surface->use_count.load();
}

Boolean IOSurfaceIsInUse(IOSurfaceRef buffer) {
  // A count driven below zero by unbalanced decrements reads as not in use.
  return IOSurfaceGetUseCount(buffer) > 0;
}

size_t IOSurfaceGetWidth(IOSurfaceRef buffer) {
  Surface* surface = surface_of(buffer);
  return surface == nullptr ? 0 : surface->layout.width;
}

size_t IOSurfaceGetHeight(IOSurfaceRef buffer) {
  Surface* surface = surface_of(buffer);
  return surface == nullptr ? 0 : surface->layout.height;
}

OSType IOSurfaceGetPixelFormat(IOSurfaceRef buffer) {
  Surface* surface = surface_of(buffer);
  // Zero can also mean a surface created without a pixel format.
  return surface == nullptr ? 0 : surface->layout.pixel_format;
}

size_t IOSurfaceGetPlaneCount(IOSurfaceRef buffer) {
  Surface* surface = surface_of(buffer);
  // Zero stands both for no surface and for a surface without planes, whose pixels are still
  // reached as plane 0.
  return surface == nullptr ? 0 : surface->layout.plane_count;
}

size_t IOSurfaceGetWidthOfPlane(IOSurfaceRef buffer, size_t plane_index) {
  const macos_sim::PlaneLayout* plane = macos_sim::plane_of(buffer, plane_index);
  return plane == nullptr ? 0 : plane->width;
}

size_t IOSurfaceGetHeightOfPlane(IOSurfaceRef buffer, size_t plane_index) {
  const macos_sim::PlaneLayout* plane = macos_sim::plane_of(buffer, plane_index);
  return plane == nullptr ? 0 : plane->height;
}

size_t IOSurfaceGetBytesPerRowOfPlane(IOSurfaceRef buffer, size_t plane_index) {
  const macos_sim::PlaneLayout* plane = macos_sim::plane_of(buffer, plane_index);
  return plane == nullptr ? 0 : plane->bytes_per_row;
}

void* IOSurfaceGetBaseAddressOfPlane(IOSurfaceRef buffer, size_t plane_index) {
  const macos_sim::PlaneLayout* plane = macos_sim::plane_of(buffer, plane_index);
  // surface_of cannot answer null here, because plane_of has already resolved the same reference.
  // The address does not depend on a lock being held and lasts only as long as the surface.
  return plane == nullptr ? nullptr : surface_of(buffer)->storage.data() + plane->offset;
}

}  // extern "C"
