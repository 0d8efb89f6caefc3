/*
 * Hands captured frames to an encoder along two paths that share only the attached flag and the
 * counters. The copy path reserves a ring slot, transfers the pixels into it and commits it,
 * recording the presentation time beside the ring's sequence number. The zero-copy path queues the
 * frame's own surface under a separate numbering and pushes out the oldest entry when full. detach
 * refuses later frames and empties the surface queue, but the ring and its pixel buffers stay
 * until destruction.
 */
#include "encoder_attach.h"

#include <limits>

namespace vistrel {

namespace ring = kestav_encoder_ring;

namespace {

// The attachment's counters stop at their largest value instead of wrapping.
void saturating_increment(std::atomic<uint64_t>& counter) {
  // A failed exchange reloads current, so each retry tests the limit again; a plain fetch_add
  // would wrap to 0. Relaxed order is enough because no other data is published through the
  // counters.
  uint64_t current = counter.load(std::memory_order_relaxed);
  while (current != std::numeric_limits<uint64_t>::max() &&
         !counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
  }
}

// Also the answer to failures after set-up: a missing transfer session, a failed copy or a failed
// commit.
std::unexpected<EncoderAttachError> initialise_failed() {
  return std::unexpected(EncoderAttachError{EncoderAttachError::InitialiseFailed{}});
}

}  // namespace

std::string EncoderAttachError::text() const {
  if (const auto* invalid = std::get_if<InvalidDimensions>(&kind)) {
    return "encoder ring invalid dimensions " + std::to_string(invalid->width) + "x" +
           std::to_string(invalid->height);
  }
  if (std::holds_alternative<InitialiseFailed>(kind)) return "encoder ring initialise failed";
  return "encoder ring not attached";
}

ExternalSurfaceFrame& ExternalSurfaceFrame::operator=(ExternalSurfaceFrame&& other) noexcept {
  // Without this test, self-assignment would give back the very surface it is meant to keep. The
  // source is left null, so its destructor has nothing to return.
  if (this != &other) {
    give_back();
    surface_ = std::exchange(other.surface_, nullptr);
    sequence_ = other.sequence_;
    pts_us_ = other.pts_us_;
  }
  return *this;
}

void ExternalSurfaceFrame::give_back() {
  if (surface_ == nullptr) return;
  // The use count goes down first, because the release may destroy the surface.
  IOSurfaceDecrementUseCount(surface_);
  CFRelease(surface_);
  surface_ = nullptr;
}

std::expected<std::shared_ptr<EncoderAttachment>, EncoderAttachError>
EncoderAttachment::try_new_with_frame_rate(uint32_t width, uint32_t height,
                                           ring::EncoderFrameRate frame_rate) {
  if (width == 0 || height == 0)
    return std::unexpected(
        EncoderAttachError{EncoderAttachError::InvalidDimensions{width, height}});
  // A zero size is an error the caller can handle, but a zero in the frame rate is a failed check.
  KESTAV_CHECK(frame_rate.numerator != 0, "frame rate numerator positive");
  KESTAV_CHECK(frame_rate.denominator != 0, "frame rate denominator positive");

  // Declared before the destinations, so a failure releases the buffers first, then the ring.
  Ring input_ring{ring::MetalSharedTextureBackend()};
  if (!input_ring.initialise(width, height, ring::SLOT_FORMAT_NV12)) return initialise_failed();

  std::vector<BlitDestination> destinations;
  destinations.reserve(ring::NUM_SLOTS);
  // Destinations are added in slot order, since submit_with_blit looks them up by slot number. If
  // slot 5 fails, the early return releases the five buffers already wrapped.
  for (uint32_t slot = 0; slot < ring::NUM_SLOTS; ++slot) {
    const std::optional<IOSurfaceRef> surface = input_ring.backend().slot_iosurface_ptr(slot);
    if (!surface) return initialise_failed();
    KESTAV_CHECK(*surface != nullptr, "slot iosurface ptr non-null");
    auto buffer = ring::VtPixelTransfer::wrap_iosurface(*surface, width, height);
    if (!buffer) return initialise_failed();
    destinations.emplace_back(*buffer);
  }
  KESTAV_CHECK_EQ(destinations.size(), uint64_t{ring::NUM_SLOTS}, "one destination per slot");

  auto session = ring::VtPixelTransfer::create();
  // Left empty when no session could be made; the zero-copy path does not need one.
  std::optional<ring::VtPixelTransfer> pixel_transfer;
  if (session) pixel_transfer.emplace(std::move(*session));

  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<EncoderAttachment> attachment(
      new EncoderAttachment(std::move(input_ring), frame_rate, std::move(pixel_transfer),
                            std::move(destinations), width, height));
  KESTAV_CHECK(attachment->attached_.load(), "attachment is attached");
  KESTAV_CHECK(attachment->width_ != 0, "attachment width positive");
  KESTAV_CHECK(attachment->frame_rate_.numerator != 0, "attachment fps positive");
  return attachment;
}

EncoderAttachment::EncoderAttachment(Ring ring, ring::EncoderFrameRate frame_rate,
                                     std::optional<ring::VtPixelTransfer> pixel_transfer,
                                     std::vector<BlitDestination> destinations, uint32_t width,
                                     uint32_t height)
    : input_ring_(std::move(ring)),
      frame_rate_(frame_rate),
      pixel_transfer_(std::move(pixel_transfer)),
      destinations_(std::move(destinations)),
      width_(width),
      height_(height) {}

EncoderAttachment::~EncoderAttachment() {
  // No other owner is left at this point, so the members below are torn down without taking their
  // locks.
  detach();
  // Ring (slot records, then surfaces) before the buffers over those surfaces: each buffer holds
  // its own reference to its surface.
  input_ring_.reset();
  pixel_transfer_.reset();
  destinations_.clear();
  while (!external_queue_.empty()) external_queue_.pop_front();
}

std::expected<void, EncoderAttachError> EncoderAttachment::submit_with_blit(CVPixelBufferRef source,
                                                                            int64_t pts_us) {
  KESTAV_CHECK(source != nullptr, "blit source must be non-null");
  KESTAV_CHECK(width_ != 0, "attachment width positive");
  if (!attached_.load())
    return std::unexpected(EncoderAttachError{EncoderAttachError::NotAttached{}});

  // Held until the method returns, so copies run one at a time and this path has at most one slot
  // reserved.
  std::lock_guard transfer_guard(transfer_lock_);
  // Tested before reserving, so that there is no slot to hand back on this exit.
  if (!pixel_transfer_) {
    saturating_increment(blit_failures_);
    return initialise_failed();
  }
  KESTAV_CHECK(width_ != 0, "attachment width positive");
  KESTAV_CHECK(height_ != 0, "attachment height positive");

  std::optional<ring::Reservation> reservation;
  {
    std::lock_guard ring_guard(ring_lock_);
    auto reserved = input_ring_->reserve_skip_oldest();
    if (!reserved) {
      // Only a full ring is treated as an ordinary lost frame, counted and reported as success;
      // any other refusal is an error.
      if (!std::holds_alternative<ring::RingError::Full>(reserved.error().kind))
        return initialise_failed();
      saturating_increment(ring_full_);
      saturating_increment(dropped_);
      return {};  // the frame is lost without a copy
    }
    KESTAV_CHECK(reserved->slot_index() < ring::NUM_SLOTS, "reserved slot within ring");
    reservation.emplace(std::move(*reserved));
  }

  const uint32_t slot = reservation->slot_index();
  KESTAV_CHECK(slot < destinations_.size(), "slot index within cached destinations");
  CVPixelBufferRef destination = destinations_[slot].get();
  KESTAV_CHECK(destination != nullptr, "cached destination pixel buffer non-null");

  if (!pixel_transfer_->transfer(source, destination)) {
    {
      std::lock_guard ring_guard(ring_lock_);
      // The reservation has to be handed back, or the slot would stay in its filling state and be
      // lost to later frames.
      KESTAV_CHECK(input_ring_->cancel(std::move(*reservation)).has_value(),
                   "cancel of filling reservation succeeds");
    }
    saturating_increment(blit_failures_);
    return initialise_failed();
  }

  KESTAV_CHECK(slot < ring::NUM_SLOTS, "slot within ring");
  {
    std::lock_guard ring_guard(ring_lock_);
    auto sequence = input_ring_->commit(std::move(*reservation));
    if (!sequence) return initialise_failed();
    KESTAV_CHECK(*sequence != 0, "ring sequences start at one");
    // Taken inside the ring lock, so whoever holds that lock never finds a commit whose
    // presentation time is still missing from a list that has yet to catch up.
    std::lock_guard pts_guard(pts_lock_);
    while (pts_map_.size() >= ENCODER_QUEUE_CAP) pts_map_.pop_front();
    // The list has as many places as the ring has slots; once it is full, each commit pushes out
    // the oldest entry, which also keeps push_back's room check satisfied.
    pts_map_.push_back(PtsEntry{*sequence, pts_us});
    KESTAV_CHECK(pts_map_.size() <= ENCODER_QUEUE_CAP, "pts map bounded");
  }
  saturating_increment(submitted_);
  // The ring and presentation-time locks are free again by now, so a woken thread does not have to
  // wait for them.
  consumer_signal_.notify_one();
  return {};
}

std::expected<void, EncoderAttachError> EncoderAttachment::submit_external_surface(
    IOSurfaceRef surface, int64_t pts_us) {
  KESTAV_CHECK(width_ != 0, "attachment width positive");
  if (!attached_.load()) {
    // The caller's retain is ours even on refusal. The use count has not been raised yet, so only
    // the retain is returned.
    CFRelease(surface);
    return std::unexpected(EncoderAttachError{EncoderAttachError::NotAttached{}});
  }
  // Marks the surface as in use, so that its pool does not recycle it while it is queued. From
  // here on the frame object gives back both the count and the retain.
  IOSurfaceIncrementUseCount(surface);
  // fetch_add returns the old value, so the first frame gets 1. These numbers are unrelated to the
  // ring's sequences.
  const uint64_t sequence = external_sequence_.fetch_add(1) + 1;
  ExternalSurfaceFrame frame(surface, sequence, pts_us);
  KESTAV_CHECK(sequence != 0, "external sequence starts at one");

  // A frame pushed out is given back only after the queue's lock is released.
  std::optional<ExternalSurfaceFrame> removed;
  {
    std::lock_guard guard(external_lock_);
    // Room is made before the push, which would otherwise fail its check. With sequences 1 to 6
    // queued, the seventh frame removes 1 and leaves 2 to 7.
    if (external_queue_.size() >= EXTERNAL_QUEUE_CAP) removed.emplace(external_queue_.pop_front());
    external_queue_.push_back(std::move(frame));
    KESTAV_CHECK(external_queue_.size() <= EXTERNAL_QUEUE_CAP, "external queue bounded");
  }
  if (removed) {
    removed.reset();
    saturating_increment(ring_full_);
    saturating_increment(dropped_);
  }
  // Counts the new frame even when an older one was pushed out: seven frames with nothing consumed
  // give submitted 7 and dropped 1. On the copy path a dropped frame is not counted as submitted.
  saturating_increment(submitted_);
  return {};
}

void EncoderAttachment::detach() {
  // Cleared before the queue is emptied, so a submission that starts later is refused instead of
  // refilling it.
  attached_.store(false);
  // Frames move here under the lock and are given back outside it. The capacity equals the
  // queue's, so the transfer always fits.
  FixedDeque<ExternalSurfaceFrame, EXTERNAL_QUEUE_CAP> taken;
  {
    std::lock_guard guard(external_lock_);
    while (!external_queue_.empty()) taken.push_back(external_queue_.pop_front());
  }
  KESTAV_CHECK(taken.size() <= EXTERNAL_QUEUE_CAP, "external queue bounded at detach");
  while (!taken.empty()) taken.pop_front();  // oldest first
  consumer_signal_.notify_all();
}

bool EncoderAttachment::is_attached() const {
  KESTAV_CHECK(width_ != 0, "width intact while reading attached");
  KESTAV_CHECK(height_ != 0, "height intact while reading attached");
  return attached_.load();
}

std::pair<uint32_t, uint32_t> EncoderAttachment::dimensions() const {
  KESTAV_CHECK(width_ != 0, "attachment width positive");
  KESTAV_CHECK(height_ != 0, "attachment height positive");
  return {width_, height_};
}

EncoderAttachStats EncoderAttachment::stats() const {
  // Four separate loads, not one snapshot: a reader may see ring_full already raised for a frame
  // whose dropped count is still to come.
  const EncoderAttachStats stats{submitted_.load(), ring_full_.load(), dropped_.load(),
                                 blit_failures_.load()};
  // Written as a subtraction so that the test itself cannot overflow; it holds when ring_full +
  // dropped fits in 64 bits.
  KESTAV_CHECK(stats.ring_full <= std::numeric_limits<uint64_t>::max() - stats.dropped,
               "drop counter consistent");
  KESTAV_CHECK(stats.submitted <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
               "submitted within plausible bound");
  return stats;
}

std::vector<PtsEntry> EncoderAttachment::recent_pts() const {
  std::lock_guard guard(pts_lock_);
  std::vector<PtsEntry> entries;
  for (size_t i = 0; i < pts_map_.size(); ++i) entries.push_back(pts_map_.at(i));
  return entries;
}

std::vector<uint64_t> EncoderAttachment::queued_external_sequences() const {
  std::lock_guard guard(external_lock_);
  // Only the numbers are copied out, because a queued frame owns its surface and can be moved but
  // not copied.
  std::vector<uint64_t> sequences;
  for (size_t i = 0; i < external_queue_.size(); ++i)
    sequences.push_back(external_queue_.at(i).sequence());
  return sequences;
}

}  // namespace vistrel
