/*
 * Validates and retains frame-sink handles that arrive as plain C structures, forwards frames
 * through them, and looks up in-process sinks by key. retain_ref() is the gate: it checks the
 * structure, takes one retain and wraps the copy in a move-only reference whose destructor gives
 * that retain back. MacCvPixelBuffer follows the same ownership pattern for one CoreVideo retain.
 * The sinks live in one process-wide map that is read under a shared lock.
 */
#include "kestav_screen_frame_bus/screen_frame_bus.h"

#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace kestav_screen_frame_bus {
namespace {

// Tells the destructor whether this copy still owns a retain. A null context marks a moved-from
// copy.
bool is_live(const NativeScreenFrameSinkHandle& handle) {
  return handle.magic == NATIVE_SCREEN_FRAME_SINK_MAGIC &&
         handle.abi_version == NATIVE_SCREEN_FRAME_SINK_ABI_VERSION && handle.context != nullptr;
}

struct KeyHash {
  using is_transparent = void;
  // With is_transparent here and in std::equal_to<>, find() takes a string_view directly and no
  // std::string is built for a lookup.
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

struct Registry {
  std::shared_mutex lock;
  std::unordered_map<std::string, std::shared_ptr<ScreenFrameSink>, KeyHash, std::equal_to<>>
      sinks;  // guarded by lock
};

// Created on first use and kept for the rest of the process.
Registry& registry() {
  static Registry* const REGISTRY = new Registry();
  return *REGISTRY;
}

}  // namespace

// Expects a non-null `handle`. Magic and version are tested before the other fields, because only
// they show that the rest has the expected layout.
std::optional<NativeScreenFrameSinkHandleRef> NativeScreenFrameSinkHandle::retain_ref(
    const NativeScreenFrameSinkHandle* handle) {
  if (handle->magic != NATIVE_SCREEN_FRAME_SINK_MAGIC) return std::nullopt;
  if (handle->abi_version != NATIVE_SCREEN_FRAME_SINK_ABI_VERSION) return std::nullopt;
  if (handle->context == nullptr) return std::nullopt;
  // The copy's life ends in a call of `release`, and a null one would take the host down there.
  if (handle->retain == nullptr || handle->release == nullptr) return std::nullopt;
  // Retain first, then copy: the reference built next takes over this count. The temporary it is
  // moved from has its context cleared and so releases nothing.
  handle->retain(handle->context);
  return NativeScreenFrameSinkHandleRef(*handle);
}

NativeScreenFrameSinkHandleRef::NativeScreenFrameSinkHandleRef(
    const NativeScreenFrameSinkHandle& retained)
    : raw_(retained) {}

NativeScreenFrameSinkHandleRef::NativeScreenFrameSinkHandleRef(
    NativeScreenFrameSinkHandleRef&& other) noexcept
    : raw_(other.raw_) {
  // The moved-from copy no longer owns the retain.
  other.raw_.context = nullptr;
}

NativeScreenFrameSinkHandleRef::~NativeScreenFrameSinkHandleRef() {
  if (is_live(raw_)) raw_.release(raw_.context);
}

FrameSinkOutcome NativeScreenFrameSinkHandleRef::enqueue_mac_cv_pixel_buffer(
    CVPixelBufferRef pixel_buffer, std::uint32_t width, std::uint32_t height,
    std::uint32_t pixel_format, std::int64_t pts_us) const {
  if (raw_.enqueue_mac_cv_pixel_buffer == nullptr) return FrameSinkOutcome::Rejected;
  // The sink's raw answer is folded into three outcomes, so 0, 3 or -1 all count as rejected.
  switch (raw_.enqueue_mac_cv_pixel_buffer(raw_.context, pixel_buffer, width, height, pixel_format,
                                           pts_us)) {
    case 1:
      return FrameSinkOutcome::Accepted;
    case 2:
      return FrameSinkOutcome::Coalesced;
    default:
      return FrameSinkOutcome::Rejected;
  }
}

MacCvPixelBuffer::MacCvPixelBuffer(CVPixelBufferRef retained_pixel_buffer, std::int64_t pts_us,
                                   std::uint32_t width, std::uint32_t height,
                                   std::uint32_t pixel_format)
    : pixel_buffer(retained_pixel_buffer),
      pts_us(pts_us),
      width(width),
      height(height),
      pixel_format(pixel_format) {}

MacCvPixelBuffer::MacCvPixelBuffer(MacCvPixelBuffer&& other) noexcept
    : pixel_buffer(std::exchange(other.pixel_buffer, nullptr)),
      pts_us(other.pts_us),
      width(other.width),
      height(other.height),
      pixel_format(other.pixel_format) {}

MacCvPixelBuffer& MacCvPixelBuffer::operator=(MacCvPixelBuffer&& other) noexcept {
  // Without this test a self-move would release the buffer and then lose the pointer.
  if (this != &other) {
    if (pixel_buffer != nullptr) CVPixelBufferRelease(pixel_buffer);
    pixel_buffer = std::exchange(other.pixel_buffer, nullptr);
    pts_us = other.pts_us;
    width = other.width;
    height = other.height;
    pixel_format = other.pixel_format;
  }
  return *this;
}

MacCvPixelBuffer::~MacCvPixelBuffer() {
  if (pixel_buffer != nullptr) CVPixelBufferRelease(pixel_buffer);
}

std::shared_ptr<ScreenFrameSink> get_sink(std::string_view key) {
  Registry& bus = registry();
  // Lookups may run side by side. The returned shared_ptr is a copy, so the sink stays alive for
  // the caller after the lock is dropped.
  std::shared_lock guard(bus.lock);
  if (bus.sinks.empty()) return nullptr;
  auto hit = bus.sinks.find(key);
  return hit == bus.sinks.end() ? nullptr : hit->second;
}

}  // namespace kestav_screen_frame_bus
