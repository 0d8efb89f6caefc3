// A capture's link to a video encoder outside this addon. Each usable captured frame is
// prepared either without a copy (the frame's own IOSurface is retained, its use count raised
// and queued, at most six at a time) or by a pixel transfer into a slot of an eight-slot NV12
// IOSurface ring that is then committed in sequence.
#pragma once

#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestav_encoder_ring/backend.h"
#include "kestav_encoder_ring/encoder_handoff.h"
#include "kestav_encoder_ring/metal_iosurface.h"
#include "kestav_encoder_ring/ring.h"
#include "kestav_encoder_ring/vt_compression_macos.h"

namespace vistrel {

// The most ring commits the presentation-time list remembers.
inline constexpr size_t ENCODER_QUEUE_CAP = kestav_encoder_ring::NUM_SLOTS;
// The most frames' own surfaces the zero-copy queue holds. They belong to the capture's stream,
// which renders only into surfaces of its pool that nobody holds: the queue stays below the
// stream's queue depth (8), so that ScreenCaptureKit always has surfaces left to render into
// while nothing consumes the queue.
inline constexpr size_t EXTERNAL_QUEUE_CAP = 6;

struct EncoderAttachError {
  struct InvalidDimensions {
    uint32_t width;
    uint32_t height;
    bool operator==(const InvalidDimensions&) const = default;
  };
  struct InitialiseFailed {
    bool operator==(const InitialiseFailed&) const = default;
  };
  struct NotAttached {
    bool operator==(const NotAttached&) const = default;
  };

  using Kind = std::variant<InvalidDimensions, InitialiseFailed, NotAttached>;
  Kind kind;

  // "encoder ring invalid dimensions <w>x<h>", "encoder ring initialise failed" or
  // "encoder ring not attached".
  std::string text() const;

  bool operator==(const EncoderAttachError&) const = default;
};

struct EncoderAttachStats {
  uint64_t submitted;
  uint64_t ring_full;
  uint64_t dropped;
  uint64_t blit_failures;

  bool operator==(const EncoderAttachStats&) const = default;
};

// The pixel buffer over one ring slot's IOSurface that copies into that slot land in. Owns one
// retain of the buffer.
class BlitDestination {
 public:
  explicit BlitDestination(CVPixelBufferRef buffer) : buffer_(buffer) {}
  BlitDestination(BlitDestination&& other) noexcept
      : buffer_(std::exchange(other.buffer_, nullptr)) {}
  BlitDestination& operator=(BlitDestination&&) = delete;
  BlitDestination(const BlitDestination&) = delete;
  BlitDestination& operator=(const BlitDestination&) = delete;
  ~BlitDestination() {
    if (buffer_ != nullptr) CVPixelBufferRelease(buffer_);
  }

  CVPixelBufferRef get() const { return buffer_; }

 private:
  CVPixelBufferRef buffer_;
};

// A queued frame's own surface: holds one retain and one IOSurface use count of it, both given
// back when the frame is dropped (or travel with it to whoever takes it out of the queue).
class ExternalSurfaceFrame {
 public:
  ExternalSurfaceFrame(IOSurfaceRef surface, uint64_t sequence, int64_t pts_us)
      : surface_(surface), sequence_(sequence), pts_us_(pts_us) {}
  ExternalSurfaceFrame(ExternalSurfaceFrame&& other) noexcept
      : surface_(std::exchange(other.surface_, nullptr)),
        sequence_(other.sequence_),
        pts_us_(other.pts_us_) {}
  ExternalSurfaceFrame& operator=(ExternalSurfaceFrame&& other) noexcept;
  ExternalSurfaceFrame(const ExternalSurfaceFrame&) = delete;
  ExternalSurfaceFrame& operator=(const ExternalSurfaceFrame&) = delete;
  ~ExternalSurfaceFrame() { give_back(); }

  IOSurfaceRef surface() const { return surface_; }
  uint64_t sequence() const { return sequence_; }
  int64_t pts_us() const { return pts_us_; }

 private:
  void give_back();

  IOSurfaceRef surface_;
  uint64_t sequence_;
  int64_t pts_us_;
};

// A double-ended queue with room for N made up front, so that pushing and popping on the frame
// path never allocates.
template <class T, size_t N>
class FixedDeque {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(T value) {
    KESTAV_CHECK(size_ < N, "fixed deque has room");
    items_[(head_ + size_) % N].emplace(std::move(value));
    ++size_;
  }

  // The oldest entry, taken out.
  T pop_front() {
    KESTAV_CHECK(size_ > 0, "fixed deque not empty");
    T value = std::move(*items_[head_]);
    items_[head_].reset();
    head_ = (head_ + 1) % N;
    --size_;
    return value;
  }

  // Oldest first.
  const T& at(size_t index) const { return *items_[(head_ + index) % N]; }

 private:
  std::array<std::optional<T>, N> items_{};
  size_t head_ = 0;
  size_t size_ = 0;
};

struct PtsEntry {
  uint64_t sequence;  // ring sequence of the commit
  int64_t pts_us;

  bool operator==(const PtsEntry&) const = default;
};

class EncoderAttachment {
 public:
  using Ring =
      kestav_encoder_ring::EncoderInputRing<kestav_encoder_ring::MetalSharedTextureBackend>;

  // Called on the JavaScript thread by attachEncoder. A zero size is InvalidDimensions; every
  // other failure to build the ring or its destinations is InitialiseFailed. A pixel-transfer
  // session that cannot be made is not a failure: every copy then counts as a blit failure.
  static std::expected<std::shared_ptr<EncoderAttachment>, EncoderAttachError>
  try_new_with_frame_rate(uint32_t width, uint32_t height,
                          kestav_encoder_ring::EncoderFrameRate frame_rate);

  // Copy path, on the sample queue. `source` is borrowed. Lock order: transfer, ring,
  // presentation times; the ring lock is never held during the pixel transfer.
  std::expected<void, EncoderAttachError> submit_with_blit(CVPixelBufferRef source, int64_t pts_us);
  // Zero-copy path, on the sample queue. Takes over one retain of `surface` whatever the result.
  std::expected<void, EncoderAttachError> submit_external_surface(IOSurfaceRef surface,
                                                                  int64_t pts_us);
  // Accepts nothing more from now on and gives back every queued surface, oldest first. Any
  // thread, any number of times.
  void detach();

  bool is_attached() const;
  std::pair<uint32_t, uint32_t> dimensions() const;
  EncoderAttachStats stats() const;

  // What a consumer finds (nothing in this addon consumes): the recent ring commits' presentation
  // times, the queued frames' sequences (oldest first), the ring itself, and the pixel buffer
  // over each slot's surface.
  std::vector<PtsEntry> recent_pts() const;
  std::vector<uint64_t> queued_external_sequences() const;
  template <class F>
  decltype(auto) with_ring(F&& inspect) const {
    std::lock_guard lock(ring_lock_);
    return std::forward<F>(inspect)(static_cast<const Ring&>(*input_ring_));
  }
  CVPixelBufferRef destination(uint32_t slot) const { return destinations_.at(slot).get(); }
  kestav_encoder_ring::EncoderFrameRate frame_rate() const { return frame_rate_; }

  EncoderAttachment(const EncoderAttachment&) = delete;
  EncoderAttachment& operator=(const EncoderAttachment&) = delete;
  ~EncoderAttachment();

 private:
  EncoderAttachment(Ring ring, kestav_encoder_ring::EncoderFrameRate frame_rate,
                    std::optional<kestav_encoder_ring::VtPixelTransfer> pixel_transfer,
                    std::vector<BlitDestination> destinations, uint32_t width, uint32_t height);

  mutable std::mutex ring_lock_;
  std::optional<Ring> input_ring_;  // guarded by ring_lock_; emptied first when dropped
  std::condition_variable consumer_signal_;
  std::atomic<uint64_t> submitted_{0};
  std::atomic<uint64_t> ring_full_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> blit_failures_{0};
  kestav_encoder_ring::EncoderFrameRate frame_rate_;
  mutable std::mutex pts_lock_;
  FixedDeque<PtsEntry, ENCODER_QUEUE_CAP> pts_map_;  // guarded by pts_lock_
  std::mutex transfer_lock_;
  std::optional<kestav_encoder_ring::VtPixelTransfer> pixel_transfer_;  // guarded by transfer_lock_
  std::vector<BlitDestination> destinations_;  // one per slot; never changed after creation
  mutable std::mutex external_lock_;
  FixedDeque<ExternalSurfaceFrame, EXTERNAL_QUEUE_CAP>
      external_queue_;  // guarded by external_lock_
  std::atomic<uint64_t> external_sequence_{0};
  uint32_t width_;
  uint32_t height_;
  std::atomic<bool> attached_{true};
};

}  // namespace vistrel
