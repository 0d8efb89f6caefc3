/*
 * Implements the CoreVideo pixel buffer calls over a PixelBuffer payload, whose pixels live either
 * in a retained IOSurface or in memory of its own. The C functions resolve their reference through
 * pixel_buffer_of, apart from retain and release, and answer zero, null or an error code when it
 * yields nothing. Locking counts read-only and read-write locks separately under the buffer's
 * mutex and passes each one on to the surface, if there is one. The base address calls depend on
 * those counts: a caller must lock first, read the address, and then unlock with the same kind.
 */
#include "core_video.h"

#include <cstdio>
#include <cstdlib>

#include "core_media_object.h"
#include "core_media_scenario.h"

namespace macos_sim {
namespace {

// Created once and then shared: pixel_buffer_of recognises a buffer by this exact class, so each
// place that makes one has to use it.
Class pixel_buffer_class() {
  static const Class cls = sim_class<PixelBuffer>("CVPixelBuffer");
  return cls;
}

// Null has two meanings here: a surface supplies the memory, or the allocation failed.
// PixelBuffer::has_memory tells them apart by looking at the surface as well.
std::unique_ptr<PixelStorage> own_storage(const ImageLayout& image, IOSurfaceRef surface) {
  if (surface != nullptr) return nullptr;
  auto storage = std::make_unique<PixelStorage>(image.allocation_size);
  if (storage->data() == nullptr) return nullptr;
  return storage;
}

// Takes lock_mutex itself, and std::mutex is not recursive, so a caller must not already hold it.
bool is_locked(PixelBuffer& buffer) {
  std::lock_guard guard(buffer.lock_mutex);
  return buffer.read_only_locks + buffer.read_write_locks > 0;
}

bool read_only(CVPixelBufferLockFlags flags) {
  return (flags & kCVPixelBufferLock_ReadOnly) != 0;
}

// Takes over the new object's reference. The constructor has no result to report a failed
// allocation with, so the check comes here, and releasing the object turns the failure into a null
// return.
CVPixelBufferRef adopt(id object) {
  if (!payload<PixelBuffer>(object).has_memory()) {
    release(object);
    return nullptr;
  }
  return reinterpret_cast<CVPixelBufferRef>(object);
}

}  // namespace

PixelBuffer::PixelBuffer(const ImageLayout& image, IOSurfaceRef backing, size_t planes,
                         bool fails_to_lock, bool pooled)
    : layout(image),
      surface(reinterpret_cast<IOSurfaceRef>(retain(backing))),
      own(own_storage(image, backing)),
      reported_planes(planes),
      lock_fails(fails_to_lock),
      holds_use_count(pooled && backing != nullptr) {
  // Only a pooled buffer that has a surface counts as a use; the destructor tests the same flag,
  // so the two calls balance.
  if (holds_use_count) IOSurfaceIncrementUseCount(surface);
}

PixelBuffer::~PixelBuffer() {
  // The use count goes first, while the retained reference still keeps the surface alive.
  if (holds_use_count) IOSurfaceDecrementUseCount(surface);
  release(surface);
}

// Does not check the index; callers compare it with the layout beforehand. A surface finds its own
// region, while private memory is one allocation with each region at its layout offset.
uint8_t* PixelBuffer::region(size_t index) const {
  if (surface != nullptr) return surface_of(surface)->region(index);
  return own->data() + layout.planes[index].offset;
}

PixelBuffer* pixel_buffer_of(CVPixelBufferRef buffer) {
  return payload_if<PixelBuffer>(buffer, pixel_buffer_class());
}

CVPixelBufferRef create_pixel_buffer(const ImageLayout& image, bool iosurface,
                                     std::optional<size_t> planes, bool lock_fails) {
  IOSurfaceRef surface = nullptr;
  if (iosurface) {
    surface = create_surface(image);
    // Without this return the constructor would see a null surface and quietly allocate private
    // memory, giving a buffer without the surface that was asked for.
    if (surface == nullptr) return nullptr;
  }
  id object = make<PixelBuffer>(pixel_buffer_class(), image, surface,
                                planes.value_or(image.plane_count), lock_fails);
  release(surface);  // the pixel buffer holds its own reference
  return adopt(object);
}

// The surface must be a valid one, as its layout is read at once. The caller keeps its own
// reference and releases it separately.
CVPixelBufferRef create_pool_pixel_buffer(IOSurfaceRef surface, std::optional<size_t> planes,
                                          bool lock_fails) {
  const ImageLayout& image = surface_of(surface)->layout;
  id object = make<PixelBuffer>(pixel_buffer_class(), image, surface,
                                planes.value_or(image.plane_count), lock_fails, true);
  return adopt(object);
}

}  // namespace macos_sim

using macos_sim::pixel_buffer_of;
using macos_sim::PixelBuffer;

extern "C" {

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  macos_sim::retain(buffer);
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  macos_sim::release(buffer);
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  return pixels == nullptr ? 0 : pixels->layout.pixel_format;
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  return pixels == nullptr ? 0 : pixels->layout.width;
}

size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  return pixels == nullptr ? 0 : pixels->layout.height;
}

size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  // May differ from the layout when a fixture overrides it. The per-plane calls need an index
  // inside both: with 3 reported over a two-plane layout, plane 2 still answers 0 or null.
  return pixels == nullptr ? 0 : pixels->reported_planes;
}

size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  // The first region's stride, which for a planar buffer is that of plane 0.
  return pixels == nullptr ? 0 : pixels->layout.planes[0].bytes_per_row;
}

size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, size_t plane_index) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  if (pixels == nullptr || !pixels->has_plane(plane_index)) return 0;
  return pixels->layout.planes[plane_index].width;
}

size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, size_t plane_index) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  if (pixels == nullptr || !pixels->has_plane(plane_index)) return 0;
  return pixels->layout.planes[plane_index].height;
}

size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, size_t plane_index) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  if (pixels == nullptr || !pixels->has_plane(plane_index)) return 0;
  return pixels->layout.planes[plane_index].bytes_per_row;
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  if (pixels == nullptr) return kCVReturnInvalidArgument;
  // Refused before any counter or the surface is touched, so a failed lock needs no unlock.
  if (pixels->lock_fails) return kCVReturnError;
  std::lock_guard guard(pixels->lock_mutex);
  if (pixels->surface != nullptr) {
    IOSurfaceLockOptions options = macos_sim::read_only(flags) ? kIOSurfaceLockReadOnly : 0;
    // Each lock of the buffer also locks the surface in the same mode, so nested locks reach it
    // once per call.
    macos_sim::lock_surface(*macos_sim::surface_of(pixels->surface), options, nullptr);
  }
  ++(macos_sim::read_only(flags) ? pixels->read_only_locks : pixels->read_write_locks);
  return kCVReturnSuccess;
}

// The unlock must name the lock's own kind: CoreVideo leaves a mismatch undefined (a read-only
// lock unlocked for writing invalidates every cache of the pixels), so it ends the process here.
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  if (pixels == nullptr) return kCVReturnInvalidArgument;
  std::lock_guard guard(pixels->lock_mutex);
  // With no lock of either kind this is an ordinary error; only a lock of the other kind ends the
  // process below.
  if (pixels->read_only_locks + pixels->read_write_locks == 0) return kCVReturnError;
  // A reference to the counter that the flags name. After a single read-only lock, an unlock with
  // flags 0 passes the check above with a total of 1, finds 0 read-write locks here, and aborts.
  uint32_t& locks =
      macos_sim::read_only(flags) ? pixels->read_only_locks : pixels->read_write_locks;
  if (locks == 0) {
    std::fprintf(stderr, "macos_sim: CVPixelBufferUnlockBaseAddress %s a buffer locked %s\n",
                 macos_sim::read_only(flags) ? "read-only on" : "read-write on",
                 macos_sim::read_only(flags) ? "read-write" : "read-only");
    std::abort();
  }
  // Mirrors the lock: the surface is unlocked in the same mode, still under the buffer's mutex, so
  // the two sets of counts change together.
  if (pixels->surface != nullptr) {
    IOSurfaceLockOptions options = macos_sim::read_only(flags) ? kIOSurfaceLockReadOnly : 0;
    macos_sim::unlock_surface(*macos_sim::surface_of(pixels->surface), options, nullptr);
  }
  --locks;
  return kCVReturnSuccess;
}

// Addresses are given only while the base address is locked, so that a caller reading
// pixels without the lock finds out here rather than on the real platform.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  // A lock of either kind is enough, and the address is that of the first region, also for planar
  // buffers.
  if (pixels == nullptr || !macos_sim::is_locked(*pixels)) return nullptr;
  return pixels->region(0);
}

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, size_t plane_index) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  if (pixels == nullptr || !pixels->has_plane(plane_index) || !macos_sim::is_locked(*pixels)) {
    return nullptr;
  }
  return pixels->region(plane_index);
}

// The reference is not retained for the caller, so it lasts only as long as the buffer unless the
// caller retains it. A buffer with private memory answers null.
IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef buffer) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  return pixels == nullptr ? nullptr : pixels->surface;
}

// Wraps an existing surface, sharing its memory and retaining it, but without the use count that a
// pooled buffer holds. The output is cleared before the other checks, so it is null after any
// later failure.
CVReturn CVPixelBufferCreateWithIOSurface(CFAllocatorRef, IOSurfaceRef surface, CFDictionaryRef,
                                          CVPixelBufferRef* pixel_buffer_out) {
  if (pixel_buffer_out == nullptr) return kCVReturnInvalidArgument;
  *pixel_buffer_out = nullptr;
  macos_sim::Surface* backing = macos_sim::surface_of(surface);
  if (backing == nullptr) return kCVReturnInvalidArgument;
  // Asked only once the arguments have proved valid, so a call with a bad surface never reaches
  // the injected failure.
  if (CVReturn injected = macos_sim::injected_create_with_iosurface(); injected != 0) {
    return injected;
  }
  // Like CoreVideo, the buffer takes its format and size from the surface.
  id object = macos_sim::make<PixelBuffer>(macos_sim::pixel_buffer_class(), backing->layout,
                                           surface, backing->layout.plane_count, false);
  *pixel_buffer_out = reinterpret_cast<CVPixelBufferRef>(object);
  return kCVReturnSuccess;
}

}  // extern "C"
