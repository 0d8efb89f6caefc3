/*
 * Builds a capture's shared state with its audio pool, gives access to that state under its lock,
 * and tracks starts in progress. Each PendingStart draws a rising ticket when constructed and
 * settles it once, at the latest in its destructor. A thread can take next_ticket() as the bound
 * for wait_for_starts_before() to wait for the starts begun so far, without waiting for later
 * ones.
 */
#include "capture.h"

#include <utility>

#include "audio_pool.h"
#include "napi/fault.h"

namespace vistrel {

ScreenCapture ScreenCapture::create() {
  auto pool = MacAudioFramePool::create(MAC_AUDIO_POOL_CAP, MAX_FRAME_BYTES_PER_SLOT);
  if (!pool) {
    NAPI_FAULT(
        "internal error: entered unreachable code: MAC_AUDIO_POOL_CAP and "
        "MAX_FRAME_BYTES_PER_SLOT must validate");
  }
  return ScreenCapture(std::make_shared<CaptureInner>(std::move(*pool)));
}

ScreenCapture::ScreenCapture(std::shared_ptr<CaptureInner> capture_inner)
    : inner(std::move(capture_inner)) {}

ScreenCapture::~ScreenCapture() {
  drop();
}

napi::Result<StateGuard> lock_state(CaptureInner& inner) {
  auto locked = inner.state.lock();
  if (!locked) {
    // The error still holds the lock, so it is released here before the failure is reported.
    locked.error().unlock();
    return std::unexpected(generic_error("ScreenCapture state lock poisoned"));
  }
  return std::move(*locked);
}

napi::Error generic_error(std::string_view message) {
  return {napi_generic_failure, std::string(message)};
}

uint64_t StartTracker::begin() {
  std::lock_guard lock(lock_);
  const uint64_t ticket = next_++;
  unsettled_.insert(ticket);
  return ticket;
}

void StartTracker::settle(uint64_t ticket) {
  {
    std::lock_guard lock(lock_);
    unsettled_.erase(ticket);
  }
  settled_.notify_all();
}

uint64_t StartTracker::next_ticket() const {
  std::lock_guard lock(lock_);
  return next_;
}

void StartTracker::wait_for_starts_before(uint64_t bound) const {
  std::unique_lock lock(lock_);
  // With tickets 3 and 5 unsettled and a bound of 5, this waits until 3 settles; 5 itself does not
  // count.
  settled_.wait(lock, [&] { return unsettled_.empty() || *unsettled_.begin() >= bound; });
}

bool StartTracker::try_claim() {
  std::lock_guard lock(lock_);
  // exchange returns the old value, so only the first caller gets true until release_claim() runs.
  return !std::exchange(claimed_, true);
}

void StartTracker::release_claim() {
  std::lock_guard lock(lock_);
  claimed_ = false;
}

PendingStart::PendingStart(std::shared_ptr<CaptureInner> inner)
    : inner_(std::move(inner)), ticket_(inner_->starts.begin()) {}

// Marks the source as settled, so the ticket is settled by the new object alone and the source's
// emptied inner_ is never used.
PendingStart::PendingStart(PendingStart&& other) noexcept
    : inner_(std::move(other.inner_)),
      ticket_(other.ticket_),
      settled_(std::exchange(other.settled_, true)) {}

PendingStart::~PendingStart() {
  settle();
}

void PendingStart::settle() {
  if (std::exchange(settled_, true)) return;
  inner_->starts.settle(ticket_);
}

}  // namespace vistrel
