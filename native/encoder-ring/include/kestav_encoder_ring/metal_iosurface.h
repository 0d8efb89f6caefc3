// The ring's slot storage on IOSurface: one NV12 surface per slot and a keyed-mutex handle for
// each. (No Metal call is made; the surfaces are what an encoder's textures would share.)
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kestav_encoder_ring/backend.h"
#include "kestav_encoder_ring/metal_iosurface_macos.h"

namespace kestav_encoder_ring {

class MetalSharedTextureBackend {
 public:
  MetalSharedTextureBackend();
  MetalSharedTextureBackend(MetalSharedTextureBackend&&) = default;
  MetalSharedTextureBackend& operator=(MetalSharedTextureBackend&&) = default;

  BackendResult<std::vector<SlotHandleRef>> create_slots(uint32_t width, uint32_t height,
                                                         uint8_t format);
  BackendResult<void> acquire_write(IoSurfaceSlotHandle& handle, uint64_t key);
  BackendResult<void> release_write(IoSurfaceSlotHandle& handle, uint64_t new_key);
  void mark_consumed(IoSurfaceSlotHandle& handle);
  bool poll_complete(const IoSurfaceSlotHandle& handle) const;

  // Borrowed: the caller retains the surface to keep it beyond the backend's life. Nothing for
  // a slot that does not exist (every slot, before create_slots).
  std::optional<IOSurfaceRef> slot_iosurface_ptr(uint32_t slot) const;

 private:
  std::vector<uint64_t> surface_ids_;
  std::vector<OwnedIoSurface> surfaces_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool slots_created_ = false;
  uint8_t reserved_ = 0;
};

static_assert(KeyedMutexBackend<MetalSharedTextureBackend>);

}  // namespace kestav_encoder_ring
