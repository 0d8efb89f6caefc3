#include "iosurface.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstdlib>

#include "core_media_object.h"
#include "core_media_scenario.h"

namespace macos_sim {
namespace {

size_t align_up(size_t value, size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

Class surface_class() {
  static const Class cls = sim_class<Surface>("IOSurface");
  return cls;
}

IOSurfaceID next_surface_id() {
  static std::atomic<IOSurfaceID> next{1};
  IOSurfaceID surface_id = next.fetch_add(1);
  while (surface_id == 0) surface_id = next.fetch_add(1);
  return surface_id;
}

CFStringRef constant_key(const char* text) {
  return reinterpret_cast<CFStringRef>(
      immortal(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8)));
}

// A dictionary value read as a size; absent or not a number answers none.
std::optional<int64_t> number_property(CFDictionaryRef properties, CFStringRef key) {
  const void* value = CFDictionaryGetValue(properties, key);
  if (value == nullptr) return std::nullopt;
  int64_t number = 0;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number)) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

bool is_nv12(OSType pixel_format) {
  return pixel_format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
         pixel_format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}

std::optional<ImageLayout> image_layout(OSType pixel_format, size_t width, size_t height,
                                        size_t bytes_per_element) {
  if (width > MAX_IMAGE_DIMENSION || height > MAX_IMAGE_DIMENSION) return std::nullopt;
  ImageLayout layout;
  layout.pixel_format = pixel_format;
  layout.width = width;
  layout.height = height;
  if (is_nv12(pixel_format)) {
    layout.plane_count = 2;
    layout.planes[0] = PlaneLayout{width, height, 1, align_up(width, ROW_ALIGNMENT), 0};
    const size_t chroma_width = (width + 1) / 2;
    const size_t chroma_height = (height + 1) / 2;
    const size_t chroma_offset = layout.planes[0].bytes_per_row * height;
    layout.planes[1] = PlaneLayout{chroma_width, chroma_height, 2,
                                   align_up(chroma_width * 2, ROW_ALIGNMENT), chroma_offset};
    layout.allocation_size = chroma_offset + layout.planes[1].bytes_per_row * chroma_height;
    return layout;
  }
  size_t element = 4;
  if (pixel_format != kCVPixelFormatType_32BGRA &&
      pixel_format != kCVPixelFormatType_ARGB2101010LEPacked && bytes_per_element != 0) {
    element = bytes_per_element;
  }
  if (element > 16) return std::nullopt;
  layout.plane_count = 0;
  layout.planes[0] =
      PlaneLayout{width, height, element, align_up(width * element, ROW_ALIGNMENT), 0};
  layout.allocation_size = layout.planes[0].bytes_per_row * height;
  return layout;
}

PixelStorage::PixelStorage(size_t size) {
  block_ = std::calloc(1, size + ROW_ALIGNMENT);
  if (block_ == nullptr) return;
  auto address = reinterpret_cast<uintptr_t>(block_);
  data_ = reinterpret_cast<uint8_t*>(align_up(address, ROW_ALIGNMENT));
}

PixelStorage::~PixelStorage() {
  std::free(block_);
}

Surface::Surface(IOSurfaceID surface_id, const ImageLayout& image)
    : id(surface_id), layout(image), storage(image.allocation_size) {}

Surface* surface_of(IOSurfaceRef surface) {
  return payload_if<Surface>(surface, surface_class());
}

IOSurfaceRef create_surface(const ImageLayout& layout) {
  id object = make<Surface>(surface_class(), next_surface_id(), layout);
  if (payload<Surface>(object).storage.data() == nullptr) {
    release(object);
    return nullptr;
  }
  return reinterpret_cast<IOSurfaceRef>(object);
}

kern_return_t lock_surface(Surface& surface, uint32_t* seed) {
  std::lock_guard guard(surface.lock_mutex);
  ++surface.lock_depth;
  if (seed != nullptr) *seed = surface.seed.load();
  return KERN_SUCCESS;
}

kern_return_t unlock_surface(Surface& surface, IOSurfaceLockOptions options, uint32_t* seed) {
  std::lock_guard guard(surface.lock_mutex);
  if (surface.lock_depth == 0) return IO_RETURN_ERROR;
  --surface.lock_depth;
  // A writer may have changed the pixels: readers that cached them must look again.
  if ((options & kIOSurfaceLockReadOnly) == 0) surface.seed.fetch_add(1);
  if (seed != nullptr) *seed = surface.seed.load();
  return KERN_SUCCESS;
}

}  // namespace macos_sim

using macos_sim::Surface;
using macos_sim::surface_of;

const CFStringRef kIOSurfaceWidth = macos_sim::constant_key("IOSurfaceWidth");
const CFStringRef kIOSurfaceHeight = macos_sim::constant_key("IOSurfaceHeight");
const CFStringRef kIOSurfacePixelFormat = macos_sim::constant_key("IOSurfacePixelFormat");
const CFStringRef kIOSurfaceBytesPerElement = macos_sim::constant_key("IOSurfaceBytesPerElement");

extern "C" {

IOSurfaceRef IOSurfaceCreate(CFDictionaryRef properties) {
  if (properties == nullptr) return nullptr;
  if (macos_sim::surface_create_fails()) return nullptr;
  auto width = macos_sim::number_property(properties, kIOSurfaceWidth);
  auto height = macos_sim::number_property(properties, kIOSurfaceHeight);
  if (!width || !height || *width <= 0 || *height <= 0) return nullptr;
  auto format = macos_sim::number_property(properties, kIOSurfacePixelFormat).value_or(0);
  auto element = macos_sim::number_property(properties, kIOSurfaceBytesPerElement).value_or(0);
  if (format < 0 || format > UINT32_MAX || element < 0) return nullptr;
  auto layout = macos_sim::image_layout(static_cast<OSType>(format), static_cast<size_t>(*width),
                                        static_cast<size_t>(*height), static_cast<size_t>(element));
  if (!layout) return nullptr;
  return macos_sim::create_surface(*layout);
}

IOSurfaceID IOSurfaceGetID(IOSurfaceRef buffer) {
  Surface* surface = surface_of(buffer);
  return surface == nullptr ? 0 : surface->id;
}

kern_return_t IOSurfaceLock(IOSurfaceRef buffer, IOSurfaceLockOptions, uint32_t* seed) {
  Surface* surface = surface_of(buffer);
  if (surface == nullptr) return macos_sim::IO_RETURN_BAD_ARGUMENT;
  if (kern_return_t injected = macos_sim::injected_surface_lock(); injected != KERN_SUCCESS) {
    return injected;
  }
  return macos_sim::lock_surface(*surface, seed);
}

kern_return_t IOSurfaceUnlock(IOSurfaceRef buffer, IOSurfaceLockOptions options, uint32_t* seed) {
  Surface* surface = surface_of(buffer);
  if (surface == nullptr) return macos_sim::IO_RETURN_BAD_ARGUMENT;
  if (kern_return_t injected = macos_sim::injected_surface_unlock(); injected != KERN_SUCCESS) {
    return injected;
  }
  return macos_sim::unlock_surface(*surface, options, seed);
}

uint32_t IOSurfaceGetSeed(IOSurfaceRef buffer) {
  Surface* surface = surface_of(buffer);
  return surface == nullptr ? 0 : surface->seed.load();
}

void IOSurfaceIncrementUseCount(IOSurfaceRef buffer) {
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
  return surface == nullptr ? 0 : surface->layout.pixel_format;
}

size_t IOSurfaceGetPlaneCount(IOSurfaceRef buffer) {
  Surface* surface = surface_of(buffer);
  return surface == nullptr ? 0 : surface->layout.plane_count;
}

size_t IOSurfaceGetWidthOfPlane(IOSurfaceRef buffer, size_t plane_index) {
  Surface* surface = surface_of(buffer);
  if (surface == nullptr || plane_index >= surface->layout.plane_count) return 0;
  return surface->layout.planes[plane_index].width;
}

size_t IOSurfaceGetHeightOfPlane(IOSurfaceRef buffer, size_t plane_index) {
  Surface* surface = surface_of(buffer);
  if (surface == nullptr || plane_index >= surface->layout.plane_count) return 0;
  return surface->layout.planes[plane_index].height;
}

size_t IOSurfaceGetBytesPerRowOfPlane(IOSurfaceRef buffer, size_t plane_index) {
  Surface* surface = surface_of(buffer);
  if (surface == nullptr || plane_index >= surface->layout.plane_count) return 0;
  return surface->layout.planes[plane_index].bytes_per_row;
}

void* IOSurfaceGetBaseAddressOfPlane(IOSurfaceRef buffer, size_t plane_index) {
  Surface* surface = surface_of(buffer);
  if (surface == nullptr || plane_index >= surface->layout.plane_count) return nullptr;
  return surface->region(plane_index);
}

}  // extern "C"
