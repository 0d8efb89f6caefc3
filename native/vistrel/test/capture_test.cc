/*
 * Exercises the shared state of a capture: its defaults, its poisoning locks and the ordering of
 * starts and stops. A poisoned state lock keeps failing, yet a stop still clears the running flag
 * and the capture id. Each PendingStart takes its place when constructed and gives it up when
 * settled or destroyed. A stop takes a ticket and waits for the starts made before that ticket,
 * while a separate claim admits one start body at a time.
 */
#include "capture.h"

#include <gtest/gtest.h>
#include <macos_sim/control.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace vistrel {
namespace {

TEST(CaptureTest, NewCaptureStartsFromTheDefaults) {
  ScreenCapture capture = ScreenCapture::create();
  const CaptureInner& inner = *capture.inner;
  EXPECT_EQ(inner.audio_rate_hz.load(), 48000u);
  EXPECT_EQ(inner.audio_channel_count.load(), 2u);
  EXPECT_FALSE(inner.audio_enabled.load());
  EXPECT_FALSE(inner.running.load());
  for (const auto* counter : {&inner.frames_accepted, &inner.frames_coalesced,
                              &inner.frames_rejected, &inner.frames_dropped_without_sink}) {
    EXPECT_EQ(counter->load(), 0u);
  }
}

TEST(CaptureTest, LockStateFailsForGoodAfterAFaultPoisonedIt) {
  ScreenCapture capture = ScreenCapture::create();
  ASSERT_TRUE(lock_state(*capture.inner).has_value());
  // A fault unwinding through the guard is what poisons the mutex.
  try {
    auto state = lock_state(*capture.inner);
    throw napi::Fault{"boom"};
  } catch (const napi::Fault&) {
  }
  // The second attempt shows that a refused lock does not clear the poison.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto state = lock_state(*capture.inner);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().status, napi_generic_failure);
    EXPECT_EQ(state.error().message, "ScreenCapture state lock poisoned");
  }
  // The mutex itself was released on the poisoned path.
  EXPECT_FALSE(capture.inner->state.lock().has_value());
}

TEST(CaptureTest, StopOnAPoisonedStateStillClearsTheCaptureId) {
  macos_sim::reset();
  ScreenCapture capture = ScreenCapture::create();
  **capture.inner->capture_id.lock() = "cap";
  capture.inner->running.store(true);
  capture.inner->state.poison();
  // No PendingStart was made, so the ticket leaves nothing to wait for and the call goes straight
  // on to the poisoned state.
  auto stopped = stop_capture(*capture.inner, capture.inner->starts.next_ticket());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "ScreenCapture state lock poisoned");
  EXPECT_FALSE(capture.inner->running.load());
  auto capture_id = capture.inner->capture_id.lock();
  ASSERT_TRUE(capture_id.has_value());
  EXPECT_FALSE((**capture_id).has_value());
}

// A stop waits for the starts called before it, whatever order they settle in, and for none
// called after it; a start destroyed unrun settles too.
TEST(CaptureTest, StopWaitsForTheStartsCalledBeforeIt) {
  ScreenCapture capture = ScreenCapture::create();
  // Held in optionals so that the test can choose the moment each start is destroyed.
  std::optional<PendingStart> first(std::in_place, capture.inner);
  std::optional<PendingStart> second(std::in_place, capture.inner);
  // Taken after two starts and before the third, so the bound covers first and second but not
  // later.
  const uint64_t bound = capture.inner->starts.next_ticket();
  PendingStart later(capture.inner);

  std::atomic<bool> done{false};
  std::thread stop([&] {
    capture.inner->starts.wait_for_starts_before(bound);
    done = true;
  });
  second->settle();
  // Gives the stop thread time to return too early. A slow thread can only hide such an error, not
  // make the check below fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  // Destroys the start without settling it. The join then returns while later is still open; a
  // stop that also waited for later would hang here.
  first.reset();
  stop.join();
  EXPECT_TRUE(done.load());
  later.settle();

  // The claim: one start body at a time.
  EXPECT_TRUE(capture.inner->starts.try_claim());
  EXPECT_FALSE(capture.inner->starts.try_claim());
  capture.inner->starts.release_claim();
  EXPECT_TRUE(capture.inner->starts.try_claim());
  capture.inner->starts.release_claim();
}

}  // namespace
}  // namespace vistrel
