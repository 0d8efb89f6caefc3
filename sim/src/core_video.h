// CoreVideo internals shared with CoreMedia, VideoToolbox and the fixtures: the pixel buffer
// behind a CVPixelBufferRef.
#pragma once

#include <CoreVideo/CoreVideo.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "iosurface.h"

namespace macos_sim {

struct PixelBuffer {
  // Over `surface` (retained here, released at dealloc) or, when it is null, over memory of
  // its own laid out as `image`. A buffer handed out by a pool also holds an IOSurface use
  // count of its surface while it lives, which is how the pool knows the surface is taken.
  PixelBuffer(const ImageLayout& image, IOSurfaceRef surface, size_t planes, bool fails_to_lock,
              bool holds_use_count = false);
  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  uint8_t* region(size_t index) const;
  bool has_memory() const { return surface != nullptr || own != nullptr; }
  // A plane index that both the reported plane count and the layout cover.
  bool has_plane(size_t index) const {
    return index < reported_planes && index < layout.plane_count;
  }

  const ImageLayout layout;
  const IOSurfaceRef surface;
  const std::unique_ptr<PixelStorage> own;
  const size_t reported_planes;
  const bool lock_fails;
  const bool holds_use_count;
  std::mutex lock_mutex;
  uint32_t read_only_locks = 0;   // guarded by lock_mutex
  uint32_t read_write_locks = 0;  // guarded by lock_mutex
};

// The pixel buffer behind `buffer`, or null when it is null or not a pixel buffer.
PixelBuffer* pixel_buffer_of(CVPixelBufferRef buffer);

// A new pixel buffer (+1) of `image`, over a fresh surface when `iosurface` is set (never
// subject to injected failures); `planes` overrides what CVPixelBufferGetPlaneCount answers.
// Null when the memory cannot be had.
CVPixelBufferRef create_pixel_buffer(const ImageLayout& image, bool iosurface,
                                     std::optional<size_t> planes, bool lock_fails);

// A new pixel buffer (+1) over `surface`, shaped as the surface is, as a pixel-buffer pool hands
// one out: it holds a use count of the surface until it is deallocated.
CVPixelBufferRef create_pool_pixel_buffer(IOSurfaceRef surface, std::optional<size_t> planes,
                                          bool lock_fails);

}  // namespace macos_sim
