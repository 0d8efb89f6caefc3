/*
 * Turns ScreenCaptureKit calls that answer through a completion handler into calls that block.
 * Each waiting call makes a fresh cell, captures it in a block, sends the message and sleeps in
 * wait_deadline until the block has run complete_waker or the limit has passed. The result is read
 * from the cell only after a successful wait, under the cell's mutex. request_stop has no cell and
 * no wait; its block merely holds the stream. Failures come back as WaitError, but a block that
 * cannot be copied is a fault.
 */
#include "completion.h"

#include <chrono>
#include <optional>

#include "blocks.h"

namespace vistrel {

namespace {

// Lets condition_variable_any release and retake the cell's mutex around its waits.
class CellLock {
 public:
  explicit CellLock(WakerInner& cell) : cell_(cell) { lock(); }
  void lock() { guard_.emplace(cell_.state.lock_ignoring_poison()); }
  void unlock() { guard_.reset(); }
  // Valid only between lock() and unlock(), while the guard exists. The wait retakes the mutex
  // before it runs its predicate, so the predicate may call this.
  WakerState& state() { return **guard_; }

 private:
  WakerInner& cell_;
  std::optional<napi::PoisonGuard<WakerState>> guard_;
};

// A retain that answers null counts as a failed delivery; the argument is then absent.
objc::Retained<id> retain_argument(id argument, bool& failed) {
  if (argument == nil) return {};
  auto retained = objc::Retained<id>::retain(argument);
  if (!retained) failed = true;
  return retained;
}

// The operation's own share of the cell; the block owns the other.
std::shared_ptr<WakerInner> new_cell() {
  return std::make_shared<WakerInner>();
}

blocks::HeapBlock one_argument_block(std::shared_ptr<WakerInner> cell) {
  return blocks::copy_block<void(id)>([cell = std::move(cell)](id error) {
    bool failed = false;
    auto retained_error = retain_argument(error, failed);
    complete_waker(*cell, std::move(retained_error), {}, failed);
  });
}

std::expected<void, WaitError> await_completion(id stream, SEL message, uint64_t limit_ns,
                                                const std::function<void()>& requested) {
  auto cell = new_cell();
  auto block = one_argument_block(cell);
  if (block.get() == nullptr) NAPI_FAULT("completion block could not be copied");
  objc::send<void>(stream, message, block.get());
  // The handler may already have run by now. That loses nothing: done stays set in the cell and
  // the wait returns at once.
  if (requested) requested();
  if (!wait_deadline(*cell, limit_ns)) return std::unexpected(WaitError::TimedOut);
  auto state = cell->state.lock_ignoring_poison();
  // A nil error leaves both fields unset, which is how success looks here.
  if (state->failed || state->error) return std::unexpected(WaitError::Failed);
  return {};
}

}  // namespace

void complete_waker(WakerInner& cell, objc::Retained<id> error, objc::Retained<id> value,
                    bool failed) {
  auto state = cell.state.lock_ignoring_poison();
  state->error = std::move(error);
  state->value = std::move(value);
  state->failed = failed;
  // Set under the mutex, so the waiter cannot check done, find it false and then miss the
  // notification before it sleeps.
  state->done = true;
  cell.wake.notify_all();
}

bool wait_deadline(WakerInner& cell, uint64_t limit_ns) {
  CellLock lock(cell);
  if (lock.state().done) return true;
  // The deadline is fixed once, so spurious wake-ups do not lengthen the wait, and the steady
  // clock ignores changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit_ns);
  // Returns the predicate's last value, so a handler that finishes right at the deadline still
  // counts as having run.
  return cell.wake.wait_until(lock, deadline, [&] { return lock.state().done; });
}

std::expected<void, WaitError> await_start(id stream, uint64_t limit_ns,
                                           const std::function<void()>& requested) {
  return await_completion(stream, objc::selector<"startCaptureWithCompletionHandler:">(), limit_ns,
                          requested);
}

std::expected<void, WaitError> await_stop(id stream, uint64_t limit_ns) {
  return await_completion(stream, objc::selector<"stopCaptureWithCompletionHandler:">(), limit_ns,
                          {});
}

void request_stop(id stream) {
  // Blocks copy their callable, so the one reference is shared between the copies.
  auto held = std::make_shared<objc::Retained<id>>(objc::Retained<id>::retain(stream));
  // Resetting through the shared pointer lets go of the stream as soon as the handler runs, even
  // if copies of the block live on.
  auto block = blocks::copy_block<void(id)>([held](id) { held->reset(); });
  if (block.get() == nullptr) NAPI_FAULT("completion block could not be copied");
  objc::send<void>(stream, objc::selector<"stopCaptureWithCompletionHandler:">(), block.get());
}

std::expected<objc::Retained<id>, WaitError> get_shareable_content(uint64_t limit_ns) {
  // A runtime without ScreenCaptureKit (macOS before 12.3) has no class to ask: a message to
  // nil would never call the handler and the caller would sit out the whole limit.
  Class content_class = objc::lookup_class("SCShareableContent");
  if (content_class == Nil) return std::unexpected(WaitError::Failed);
  auto cell = new_cell();
  auto block = blocks::copy_block<void(id, id)>([cell](id content, id error) {
    bool failed = false;
    auto retained_content = retain_argument(content, failed);
    // Both retains share one flag, so losing either argument fails the whole delivery.
    auto retained_error = retain_argument(error, failed);
    complete_waker(*cell, std::move(retained_error), std::move(retained_content), failed);
  });
  if (block.get() == nullptr) NAPI_FAULT("completion block could not be copied");
  objc::send<void>(content_class,
                   objc::selector<"getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:"
                                  "completionHandler:">(),
                   BOOL{NO}, BOOL{NO}, block.get());
  if (!wait_deadline(*cell, limit_ns)) return std::unexpected(WaitError::TimedOut);
  auto state = cell->state.lock_ignoring_poison();
  if (state->failed || state->error) return std::unexpected(WaitError::Failed);
  // Moved out of the cell, so the caller's ownership does not depend on how long the block keeps
  // the cell.
  auto content = std::move(state->value);
  if (!content) return std::unexpected(WaitError::Failed);
  return content;
}

napi::Error content_fetch_error(WaitError) {
  return {napi_generic_failure, "Failed to fetch SCShareableContent"};
}

}  // namespace vistrel
