// Where captured frames go: the frame-sink handle that another native module hands over as a
// C structure, and the in-process bus of sinks keyed by capture id.
#pragma once

#include <CoreVideo/CoreVideo.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace kestav_screen_frame_bus {

// "HSXF" in memory order.
inline constexpr std::uint32_t NATIVE_SCREEN_FRAME_SINK_MAGIC = 0x46585348;
inline constexpr std::uint32_t NATIVE_SCREEN_FRAME_SINK_ABI_VERSION = 2;

extern "C" {
using NativeScreenFrameSinkRetainFn = void (*)(void* context);
using NativeScreenFrameSinkReleaseFn = void (*)(void* context);
// Status 1 accepted, 2 coalesced, anything else rejected. The sink owns `pixel_buffer` (retained
// once for it) whatever it answers.
using NativeScreenFrameSinkEnqueueMacCvPixelBufferFn =
    std::int32_t (*)(void* context, CVPixelBufferRef pixel_buffer, std::uint32_t width,
                     std::uint32_t height, std::uint32_t pixel_format, std::int64_t pts_us);
}

enum class FrameSinkOutcome : std::uint8_t { Accepted = 0, Coalesced = 1, Rejected = 2 };

class NativeScreenFrameSinkHandleRef;

// The 80-byte structure shared with the sink's module; its layout binds both sides.
struct NativeScreenFrameSinkHandle {
  std::uint32_t magic;
  std::uint32_t abi_version;
  void* context;
  NativeScreenFrameSinkRetainFn retain;
  NativeScreenFrameSinkReleaseFn release;
  std::uintptr_t carried_word_0;
  std::uintptr_t carried_word_1;
  NativeScreenFrameSinkEnqueueMacCvPixelBufferFn enqueue_mac_cv_pixel_buffer;
  std::uintptr_t carried_word_2;
  std::uintptr_t carried_word_3;
  std::uintptr_t carried_word_4;

  // Validates the structure and, when it is sound, retains its context once and copies it
  // whole. Nothing is called for a refused structure.
  static std::optional<NativeScreenFrameSinkHandleRef> retain_ref(
      const NativeScreenFrameSinkHandle* handle);
};

static_assert(sizeof(NativeScreenFrameSinkHandle) == 80);
static_assert(alignof(NativeScreenFrameSinkHandle) == 8);
static_assert(offsetof(NativeScreenFrameSinkHandle, magic) == 0);
static_assert(offsetof(NativeScreenFrameSinkHandle, abi_version) == 4);
static_assert(offsetof(NativeScreenFrameSinkHandle, context) == 8);
static_assert(offsetof(NativeScreenFrameSinkHandle, retain) == 16);
static_assert(offsetof(NativeScreenFrameSinkHandle, release) == 24);
static_assert(offsetof(NativeScreenFrameSinkHandle, carried_word_0) == 32);
static_assert(offsetof(NativeScreenFrameSinkHandle, carried_word_1) == 40);
static_assert(offsetof(NativeScreenFrameSinkHandle, enqueue_mac_cv_pixel_buffer) == 48);
static_assert(offsetof(NativeScreenFrameSinkHandle, carried_word_2) == 56);
static_assert(offsetof(NativeScreenFrameSinkHandle, carried_word_3) == 64);
static_assert(offsetof(NativeScreenFrameSinkHandle, carried_word_4) == 72);

// A capture's retained copy of a validated handle. Move-only: exactly one `release` per copy,
// made when the (shared) copy goes away.
class NativeScreenFrameSinkHandleRef {
 public:
  explicit NativeScreenFrameSinkHandleRef(const NativeScreenFrameSinkHandle& retained);
  NativeScreenFrameSinkHandleRef(NativeScreenFrameSinkHandleRef&& other) noexcept;
  NativeScreenFrameSinkHandleRef& operator=(NativeScreenFrameSinkHandleRef&&) = delete;
  NativeScreenFrameSinkHandleRef(const NativeScreenFrameSinkHandleRef&) = delete;
  NativeScreenFrameSinkHandleRef& operator=(const NativeScreenFrameSinkHandleRef&) = delete;
  ~NativeScreenFrameSinkHandleRef();

  bool accepts_mac_cv_pixel_buffers() const { return raw_.enqueue_mac_cv_pixel_buffer != nullptr; }
  // Hands `pixel_buffer` (retained once for the sink) over; without an enqueue function the
  // frame is rejected and nothing is called.
  FrameSinkOutcome enqueue_mac_cv_pixel_buffer(CVPixelBufferRef pixel_buffer, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t pixel_format,
                                               std::int64_t pts_us) const;
  const NativeScreenFrameSinkHandle& raw() const { return raw_; }

 private:
  NativeScreenFrameSinkHandle raw_;
};

// A CoreVideo frame for an in-process sink. Owns one retain of `pixel_buffer`, released when the
// frame is destroyed, so a sink keeps the buffer by keeping (moving) the frame.
struct MacCvPixelBuffer {
  MacCvPixelBuffer(CVPixelBufferRef retained_pixel_buffer, std::int64_t pts_us, std::uint32_t width,
                   std::uint32_t height, std::uint32_t pixel_format);
  MacCvPixelBuffer(MacCvPixelBuffer&& other) noexcept;
  MacCvPixelBuffer& operator=(MacCvPixelBuffer&& other) noexcept;
  MacCvPixelBuffer(const MacCvPixelBuffer&) = delete;
  MacCvPixelBuffer& operator=(const MacCvPixelBuffer&) = delete;
  ~MacCvPixelBuffer();

  CVPixelBufferRef pixel_buffer;
  std::int64_t pts_us;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t pixel_format;
};

// The frame kinds a sink can receive; the capture builds only CoreVideo pixel buffers.
using ScreenFrame = std::variant<MacCvPixelBuffer>;

// An in-process sink, shared, called from capture sample queues (possibly several at once).
class ScreenFrameSink {
 public:
  virtual ~ScreenFrameSink() = default;
  virtual FrameSinkOutcome enqueue(ScreenFrame frame) = 0;
};

// The sink registered under `key` (a capture id, matched byte for byte), or null.
std::shared_ptr<ScreenFrameSink> get_sink(std::string_view key);

}  // namespace kestav_screen_frame_bus
