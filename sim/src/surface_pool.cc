#include "surface_pool.h"

#include "object.h"

namespace macos_sim {
namespace {

bool is_free(IOSurfaceRef surface) {
  // The use count is read first: a holder gives its use count back before its retain, so a
  // surface seen with neither has been let go entirely.
  return IOSurfaceGetUseCount(surface) == 0 && retain_count(surface) == 1;
}

bool same_shape(IOSurfaceRef surface, const ImageLayout& layout) {
  const ImageLayout& own = surface_of(surface)->layout;
  return own.pixel_format == layout.pixel_format && own.width == layout.width &&
         own.height == layout.height && own.plane_count == layout.plane_count;
}

}  // namespace

SurfacePool::~SurfacePool() {
  for (IOSurfaceRef surface : surfaces_) release(surface);
}

IOSurfaceRef SurfacePool::take(const ImageLayout& layout) {
  std::lock_guard guard(lock_);
  IOSurfaceRef* reusable = nullptr;
  for (IOSurfaceRef& surface : surfaces_) {
    if (!is_free(surface)) continue;
    if (same_shape(surface, layout)) return reinterpret_cast<IOSurfaceRef>(retain(surface));
    if (reusable == nullptr) reusable = &surface;
  }
  if (reusable == nullptr && surfaces_.size() >= capacity_) return nullptr;
  IOSurfaceRef made = create_surface(layout);
  if (made == nullptr) return nullptr;
  if (reusable != nullptr) {
    release(*reusable);
    *reusable = made;
  } else {
    surfaces_.push_back(made);
  }
  return reinterpret_cast<IOSurfaceRef>(retain(made));
}

}  // namespace macos_sim
