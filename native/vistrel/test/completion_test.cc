/*
 * Tests the one-shot cell through which an asynchronous completion handler hands its result to a
 * waiting thread. complete_waker fills the cell and wakes the waiter, and wait_deadline reports
 * whether that happened within the limit. The result is kept in the cell, so the handler may come
 * before, during or after the wait. The last tests drive the same path through
 * get_shareable_content and compare live object counts to see that nothing is left over.
 */
#include "completion.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <macos_sim/control.h>

namespace vistrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Nanoseconds in a millisecond, since the waits take their limits in nanoseconds.
constexpr uint64_t MS = 1'000'000;

// "new" returns an object the caller already owns, so it is adopted rather than retained again; a
// further retain would keep the live counts from returning to their baseline.
objc::Retained<id> new_object(const char* class_name) {
  return objc::Retained<id>::adopt(
      objc::send<id>(objc::lookup_class(class_name), objc::selector<"new">()));
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override { macos_sim::reset(); }
};

TEST_F(CompletionTest, HandlerBeforeTheWaitAnswersAtOnce) {
  WakerInner cell;
  complete_waker(cell, {}, {}, false);
  const auto started = steady_clock::now();
  EXPECT_TRUE(wait_deadline(cell, 10'000 * MS));
  EXPECT_LT(steady_clock::now() - started, milliseconds(1000));
}

TEST_F(CompletionTest, HandlerAfterTheLimitIsReleasedWithTheCell) {
  const int64_t baseline = macos_sim::live_count("NSArray");
  {
    // Shared with the late thread by copy, so the cell remains valid for whichever side finishes
    // last.
    auto cell = std::make_shared<WakerInner>();
    EXPECT_FALSE(wait_deadline(*cell, 5 * MS));
    // The late handler fills the abandoned cell; its value lives as long as the cell.
    std::thread late([cell] { complete_waker(*cell, {}, new_object("NSArray"), false); });
    late.join();
    // The thread and its copy are gone by now, so the array is kept alive by the test's own
    // reference to the cell.
    EXPECT_EQ(macos_sim::live_count("NSArray"), baseline + 1);
  }
  EXPECT_EQ(macos_sim::live_count("NSArray"), baseline);
}

TEST_F(CompletionTest, WakeUpWithoutTheHandlerKeepsWaiting) {
  WakerInner cell;
  std::thread spurious([&] {
    std::this_thread::sleep_for(milliseconds(5));
    // Wakes the waiter without completing the cell, about 5 ms into a 60 ms limit. The wait must
    // check the cell again and sleep out the rest.
    cell.wake.notify_all();
  });
  const auto started = steady_clock::now();
  EXPECT_FALSE(wait_deadline(cell, 60 * MS));
  EXPECT_GE(steady_clock::now() - started, milliseconds(60));
  spurious.join();
}

TEST_F(CompletionTest, HandlerOnAnotherThreadEndsTheWait) {
  WakerInner cell;
  std::thread handler([&] {
    std::this_thread::sleep_for(milliseconds(5));
    complete_waker(cell, {}, {}, true);
  });
  // True means that the handler ran, not that it succeeded; the failure is read from the cell
  // afterwards.
  EXPECT_TRUE(wait_deadline(cell, 10'000 * MS));
  handler.join();
  auto state = cell.state.lock_ignoring_poison();
  EXPECT_TRUE(state->failed);
}

TEST_F(CompletionTest, PoisonedCellIsUsedAllTheSame) {
  WakerInner cell;
  cell.state.poison();
  complete_waker(cell, {}, {}, false);
  // With a limit of zero this passes only if the cell is checked before the time is.
  EXPECT_TRUE(wait_deadline(cell, 0));
}

// An error outweighs any content that comes with it, and a completion with neither counts as
// failed too.
TEST_F(CompletionTest, ContentFetchOutcomes) {
  struct Case {
    macos_sim::ContentFetch mode;
    bool delivers;
  };
  const Case cases[] = {
      {macos_sim::ContentFetch::Deliver, true},
      {macos_sim::ContentFetch::Error, false},
      {macos_sim::ContentFetch::Empty, false},
      {macos_sim::ContentFetch::ErrorWithContent, false},
  };
  for (const Case& c : cases) {
    macos_sim::reset();
    // Taken anew after each reset, so one row's objects cannot distort the next comparison.
    const auto baseline = macos_sim::live_counts();
    macos_sim::set_content_fetch(c.mode);
    {
      // The inner block releases delivered content before the counts are compared.
      auto content = get_shareable_content(10'000 * MS);
      EXPECT_EQ(content.has_value(), c.delivers) << static_cast<int>(c.mode);
      if (!content) {
        EXPECT_EQ(content.error(), WaitError::Failed);
      }
    }
    // The content that came with an error goes with the cell once the handler's block is gone.
    for (int i = 0; i < 100 && macos_sim::live_counts() != baseline; ++i) {
      // Polls for up to 100 times 10 ms, about a second, because the last release may come after
      // the fetch has returned.
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(macos_sim::live_counts(), baseline) << static_cast<int>(c.mode);
  }
}

TEST_F(CompletionTest, ContentFetchThatNeverCompletesTimesOut) {
  macos_sim::set_content_fetch(macos_sim::ContentFetch::Never);
  auto content = get_shareable_content(20 * MS);
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error(), WaitError::TimedOut);
  const napi::Error error = content_fetch_error(content.error());
  EXPECT_EQ(error.status, napi_generic_failure);
  EXPECT_EQ(error.message, "Failed to fetch SCShareableContent");
}

}  // namespace
}  // namespace vistrel
