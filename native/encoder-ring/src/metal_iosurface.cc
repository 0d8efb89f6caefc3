/*
 * Keeps one IOSurface per slot and runs a keyed mutex over each. After create_slots has succeeded,
 * a write is acquire_write with the handle's current key, then release_write with the key the next
 * writer must present. The release also marks the slot completed, until mark_consumed or the next
 * acquisition clears that. Both the backend's surfaces and the handles are indexed by the same
 * slot number.
 */
#include "kestav_encoder_ring/metal_iosurface.h"

#include <limits>
#include <memory>
#include <utility>

namespace kestav_encoder_ring {

namespace {

std::unexpected<RingBackendError> platform_error(std::string_view text) {
  return std::unexpected(RingBackendError{RingBackendError::Platform{text}});
}

}  // namespace

MetalSharedTextureBackend::MetalSharedTextureBackend() {
  surface_ids_.reserve(NUM_SLOTS);
  surfaces_.reserve(NUM_SLOTS);
}

BackendResult<std::vector<SlotHandleRef>> MetalSharedTextureBackend::create_slots(uint32_t width,
                                                                                  uint32_t height,
                                                                                  uint8_t format) {
  // NV12 surfaces need an even height; an odd one is refused like any other bad size.
  if (width < 1 || width > MAX_SLOT_WIDTH || height < 1 || height > MAX_SLOT_HEIGHT ||
      height % 2 != 0)
    return std::unexpected(RingBackendError{RingBackendError::InvalidDimensions{width, height}});
  if (format != SLOT_FORMAT_NV12)
    return std::unexpected(RingBackendError{RingBackendError::UnsupportedFormat{format}});
  // Bad arguments come back as errors above, but a second call with good ones is a fault.
  KESTAV_CHECK(!slots_created_, "slots created once");

  // Built in locals and moved into the members only when every surface exists, so a failure part
  // way leaves the backend empty and create_slots can be called again.
  std::vector<uint64_t> ids;
  std::vector<OwnedIoSurface> surfaces;
  ids.reserve(NUM_SLOTS);
  surfaces.reserve(NUM_SLOTS);
  for (uint32_t slot = 0; slot < NUM_SLOTS; ++slot) {
    auto surface = OwnedIoSurface::create_nv12(width, height);
    if (!surface) return platform_error(SURFACE_CREATE_FAILED);  // releases what was made
    ids.push_back(surface->handle());
    surfaces.push_back(std::move(*surface));
  }
  surfaces_ = std::move(surfaces);
  KESTAV_CHECK_EQ(ids.size(), uint64_t{NUM_SLOTS}, "allocator returns NUM_SLOTS handles");

  std::vector<SlotHandleRef> handles;
  handles.reserve(NUM_SLOTS);
  for (uint32_t slot = 0; slot < NUM_SLOTS; ++slot) {
    KESTAV_CHECK(ids[slot] != 0, "raw iosurface handle non-zero");
    // The handle copies the surface reference without a retain, so that pointer is good only while
    // this backend keeps the surface.
    handles.push_back(
        std::make_shared<IoSurfaceSlotHandle>(ids[slot], surfaces_[slot].get(), slot));
  }
  width_ = width;
  height_ = height;
  reserved_ = 0;
  surface_ids_ = std::move(ids);
  slots_created_ = true;
  KESTAV_CHECK_EQ(handles.size(), uint64_t{NUM_SLOTS}, "returned handle vector length");
  return handles;
}

BackendResult<void> MetalSharedTextureBackend::acquire_write(IoSurfaceSlotHandle& handle,
                                                             uint64_t key) {
  KESTAV_CHECK(slots_created_, "slots must exist before acquire");
  // Compared before the flag is touched, so a stale key leaves the slot as it was. With handle.key
  // at 3, a caller presenting 2 gets KeyMismatch{2, 3}.
  if (key != handle.key)
    return std::unexpected(RingBackendError{RingBackendError::KeyMismatch{key, handle.key}});
  // The exchange tests and sets in one step, so of two callers just one sees false and goes on.
  // The loser leaves the flag set, since it belongs to the holder; the error returns further down
  // clear it, because there this call was the one that set it.
  if (handle.acquired.exchange(true, std::memory_order_seq_cst))
    return std::unexpected(RingBackendError{RingBackendError::AlreadyAcquired{handle.slot}});
  if (handle.slot >= surfaces_.size()) {
    handle.acquired.store(false, std::memory_order_seq_cst);
    return platform_error(SLOT_OUT_OF_RANGE);
  }
  uint32_t seed = 0;
  if (IOSurfaceLock(surfaces_[handle.slot].get(), 0, &seed) != KERN_SUCCESS) {
    handle.acquired.store(false, std::memory_order_seq_cst);
    return platform_error(SURFACE_LOCK_FAILED);
  }
  KESTAV_CHECK(seed != std::numeric_limits<uint32_t>::max(), "lock seed within range");
  // Drops the mark left by an earlier release that was not consumed, so a slot being written does
  // not poll as complete.
  handle.completed = false;
  KESTAV_CHECK(handle.acquired.load(std::memory_order_seq_cst), "acquired flag set");
  KESTAV_CHECK(!handle.completed, "completed cleared");
  return {};
}

BackendResult<void> MetalSharedTextureBackend::release_write(IoSurfaceSlotHandle& handle,
                                                             uint64_t new_key) {
  KESTAV_CHECK(slots_created_, "slots must exist before release");
  // Clearing the flag first means a second release of the same acquisition gets NotAcquired and
  // does not reach the unlock.
  if (!handle.acquired.exchange(false, std::memory_order_seq_cst))
    return std::unexpected(RingBackendError{RingBackendError::NotAcquired{handle.slot}});
  if (handle.slot >= surfaces_.size()) return platform_error(SLOT_OUT_OF_RANGE);
  uint32_t seed = 0;
  if (IOSurfaceUnlock(surfaces_[handle.slot].get(), 0, &seed) != KERN_SUCCESS)
    return platform_error(SURFACE_UNLOCK_FAILED);
  KESTAV_CHECK(seed != std::numeric_limits<uint32_t>::max(), "unlock seed within range");
  // The key and the completed mark change only after the unlock has succeeded. The ring passes its
  // key plus one, so a slot acquired with 0 must next be acquired with 1, and 0 is then refused.
  handle.key = new_key;
  handle.completed = true;
  KESTAV_CHECK(!handle.acquired.load(std::memory_order_seq_cst), "acquired cleared");
  KESTAV_CHECK(handle.completed, "completed flag set");
  return {};
}

// Leaves the key alone: the next writer still presents the one set by the last release.
void MetalSharedTextureBackend::mark_consumed(IoSurfaceSlotHandle& handle) {
  KESTAV_CHECK(slots_created_, "slots exist for mark_consumed");
  KESTAV_CHECK(handle.slot < NUM_SLOTS, "slot index in range");
  handle.completed = false;
}

bool MetalSharedTextureBackend::poll_complete(const IoSurfaceSlotHandle& handle) const {
  KESTAV_CHECK(slots_created_, "slots exist for poll");
  KESTAV_CHECK(handle.slot < NUM_SLOTS, "slot index in range");
  return handle.completed;
}

std::optional<IOSurfaceRef> MetalSharedTextureBackend::slot_iosurface_ptr(uint32_t slot) const {
  if (slot >= surfaces_.size()) return std::nullopt;
  IOSurfaceRef surface = surfaces_[slot].get();
  KESTAV_CHECK(slot < surface_ids_.size(), "ptr slot mirrors handle slot");
  return surface;
}

}  // namespace kestav_encoder_ring
