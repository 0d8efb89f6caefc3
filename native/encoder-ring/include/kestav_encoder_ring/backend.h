// The slot storage a ring is kept over: the keyed-mutex operations, the shared per-slot handle
// and the backend's error.
#pragma once

#include <IOSurface/IOSurface.h>
#include <napi/fault.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestav_encoder_ring {

// Broken invariants are faults: the process ends, or the promise body they happen in unwinds.
// An equality check prints both values.
#define KESTAV_CHECK(condition, text) \
  do {                                \
    if (!(condition)) [[unlikely]]    \
      NAPI_FAULT(text);               \
  } while (false)

// `to_text` renders either side: numbers in decimal, slot states by their text forms.
#define KESTAV_CHECK_EQ(left, right, text)                                            \
  do {                                                                                \
    const auto& kestav_left = (left);                                                 \
    const auto& kestav_right = (right);                                               \
    if (!(kestav_left == kestav_right)) [[unlikely]]                                  \
      NAPI_FAULT_FMT(text, "\n  left: ", ::kestav_encoder_ring::to_text(kestav_left), \
                     "\n right: ", ::kestav_encoder_ring::to_text(kestav_right));     \
  } while (false)

std::string to_text(uint64_t value);

inline constexpr uint32_t NUM_SLOTS = 8;

// Slot format 0: NV12, bi-planar 4:2:0 video range ('420v').
inline constexpr uint8_t SLOT_FORMAT_NV12 = 0;
inline constexpr uint32_t NV12_VIDEO_RANGE = 0x34323076;
inline constexpr uint32_t MAX_SLOT_WIDTH = 7680;
inline constexpr uint32_t MAX_SLOT_HEIGHT = 4320;

struct RingBackendError {
  struct InvalidDimensions {
    uint32_t width;
    uint32_t height;
    bool operator==(const InvalidDimensions&) const = default;
  };
  struct UnsupportedFormat {
    uint8_t format;
    bool operator==(const UnsupportedFormat&) const = default;
  };
  // An operating-system call failed; the text is one of the fixed texts below.
  struct Platform {
    std::string_view text;
    bool operator==(const Platform&) const = default;
  };
  struct KeyMismatch {
    uint64_t requested;
    uint64_t current;
    bool operator==(const KeyMismatch&) const = default;
  };
  struct AlreadyAcquired {
    uint32_t slot;
    bool operator==(const AlreadyAcquired&) const = default;
  };
  struct NotAcquired {
    uint32_t slot;
    bool operator==(const NotAcquired&) const = default;
  };
  // Lets a backend send the ring on to the next free slot.
  struct Busy {
    bool operator==(const Busy&) const = default;
  };

  using Kind = std::variant<InvalidDimensions, UnsupportedFormat, Platform, KeyMismatch,
                            AlreadyAcquired, NotAcquired, Busy>;
  Kind kind;

  bool operator==(const RingBackendError&) const = default;
};

inline constexpr std::string_view SURFACE_CREATE_FAILED = "IOSurfaceCreate failed";
inline constexpr std::string_view SURFACE_CREATE_NULL = "IOSurfaceCreate returned null";
inline constexpr std::string_view SURFACE_LOCK_FAILED = "IOSurfaceLock failed";
inline constexpr std::string_view SURFACE_UNLOCK_FAILED = "IOSurfaceUnlock failed";
inline constexpr std::string_view SLOT_OUT_OF_RANGE =
    "slot index out of range for IOSurface vector";

// One slot's keyed-mutex record, shared by the ring's handle list and an outstanding
// reservation. Only `acquired` is touched outside the ring's mutex; the other fields change
// only inside backend operations, which run under that mutex.
struct IoSurfaceSlotHandle {
  IoSurfaceSlotHandle(uint64_t iosurface_id, IOSurfaceRef iosurface, uint32_t slot)
      : iosurface_id(iosurface_id), iosurface(iosurface), slot(slot) {}

  uint64_t iosurface_id;
  IOSurfaceRef iosurface;  // borrowed from the backend, which owns the surface
  uint64_t key = 0;        // the key the next acquisition must present
  uint32_t slot;
  std::atomic<bool> acquired{false};
  bool completed = false;  // released and not yet consumed
};

using SlotHandleRef = std::shared_ptr<IoSurfaceSlotHandle>;

template <class T>
using BackendResult = std::expected<T, RingBackendError>;

// What a ring needs from its slot storage; the ring calls these directly on its backend type.
template <class Backend>
concept KeyedMutexBackend = requires(Backend& backend, IoSurfaceSlotHandle& handle, uint32_t size,
                                     uint8_t format, uint64_t key) {
  {
    backend.create_slots(size, size, format)
    } -> std::same_as<BackendResult<std::vector<SlotHandleRef>>>;
  { backend.acquire_write(handle, key) } -> std::same_as<BackendResult<void>>;
  { backend.release_write(handle, key) } -> std::same_as<BackendResult<void>>;
  { backend.mark_consumed(handle) } -> std::same_as<void>;
  { backend.poll_complete(handle) } -> std::same_as<bool>;
};

}  // namespace kestav_encoder_ring
