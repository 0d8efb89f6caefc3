// Blocking waits for ScreenCaptureKit's completion handlers, each with a time limit.
//
// The waiting thread (a runtime worker, or the JavaScript thread in a finaliser) and the handler
// share a one-shot cell. The handler may run after the wait has given up; it then fills a cell
// nobody reads, which goes away with the last of the two references.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include <objc/runtime.h>

#include "napi/napi.h"
#include "objc.h"

namespace vistrel {

// Every wait on ScreenCaptureKit gives up after 30 seconds.
inline constexpr uint64_t COMPLETION_LIMIT_NS = 30'000'000'000;

enum class WaitError : uint8_t {
  TimedOut = 0,  // the handler did not run within the limit
  Failed = 1,    // it delivered an error, an argument that could not be retained, or no content
};

struct WakerState {
  objc::Retained<id> error;
  objc::Retained<id> value;
  bool done = false;
  bool failed = false;
};

struct WakerInner {
  // Poisoning is ignored: the cell's content stays meaningful whoever faulted.
  napi::PoisonMutex<WakerState> state;
  std::condition_variable_any wake;
};

// Stores what a handler delivered (taking ownership), marks the cell done and wakes the waiter.
void complete_waker(WakerInner& cell, objc::Retained<id> error, objc::Retained<id> value,
                    bool failed);

// True once the handler has run; false when `limit_ns` passed first. A wake-up without the
// handler having run keeps waiting for the rest of the limit.
bool wait_deadline(WakerInner& cell, uint64_t limit_ns);

// startCaptureWithCompletionHandler: / stopCaptureWithCompletionHandler: and the wait.
// `requested`, when given, runs once the message has been sent, before the wait begins.
std::expected<void, WaitError> await_start(id stream, uint64_t limit_ns,
                                           const std::function<void()>& requested = {});
std::expected<void, WaitError> await_stop(id stream, uint64_t limit_ns);

// stopCaptureWithCompletionHandler: without waiting: the handler only lets go of the stream,
// which it keeps alive until ScreenCaptureKit has answered (or released the handler unrun).
void request_stop(id stream);

// Every display and window, desktop windows and windows off screen included. The caller owns
// the content.
std::expected<objc::Retained<id>, WaitError> get_shareable_content(uint64_t limit_ns);

// What start reports for any failed content fetch.
napi::Error content_fetch_error(WaitError error);

}  // namespace vistrel
