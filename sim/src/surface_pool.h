// The surfaces a ScreenCaptureKit stream renders its frames into.
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstddef>
#include <mutex>
#include <vector>

#include "iosurface.h"

namespace macos_sim {

// ScreenCaptureKit renders each frame of a stream into a free surface of a pool of queueDepth
// surfaces. A surface is free when the pool alone holds it: nobody else retains it and nobody
// holds an IOSurface use count on it (the pixel buffer a frame travels in holds one while it
// lives, as a pixel-buffer pool's buffers do). While every surface is held, nothing is rendered.
class SurfacePool {
 public:
  explicit SurfacePool(size_t capacity) : capacity_(capacity) {}
  // Gives up the pool's references; surfaces that others still hold live on with them.
  ~SurfacePool();
  SurfacePool(const SurfacePool&) = delete;
  SurfacePool& operator=(const SurfacePool&) = delete;

  // A free surface laid out as `layout`, retained for the caller (+1), or null while every
  // surface is held. A free surface of another layout is made anew (the pool never grows past
  // its capacity).
  IOSurfaceRef take(const ImageLayout& layout);
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex lock_;
  std::vector<IOSurfaceRef> surfaces_;  // guarded by lock_; one retain each
};

}  // namespace macos_sim
