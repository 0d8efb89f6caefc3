/*
 * Drives ThreadsafeCallback through a fake host whose queue the tests run by hand, so sending a
 * message and handling it on the JavaScript thread are separate steps. The tests follow a message
 * through delivery, refusal, host shutdown and a missing environment, and check that each path
 * frees it exactly once. Two message kinds are used: one counted in `destroyed`, and one that
 * crosses the queue as a raw pointer and counts its returns in its own cell.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "fake_host.h"
#include "napi/callback.h"
#include "napi/convert.h"

namespace {

using napi_test::FakeHost;

// Counts destroyed messages, so a lost message can be seen to be freed.
int destroyed = 0;
// A move passes on the duty to be counted: the source's `alive` turns false. A message moved twice
// runs three destructors but adds 1 to `destroyed`.
struct Message {
  std::string text;
  bool alive = true;
  explicit Message(std::string value) : text(std::move(value)) {}
  Message(Message&& other) noexcept : text(std::move(other.text)) { other.alive = false; }
  ~Message() {
    if (alive) ++destroyed;
  }
};

// Builds the call's arguments from a message. The text "broken" makes it fail on purpose, to reach
// the error path.
napi::Result<napi::CallbackArgs> build(napi_env env, Message& message) {
  if (message.text == "broken") {
    return std::unexpected(napi::Error{napi_string_expected, "cannot build"});
  }
  auto text = napi::to_js(env, message.text);
  if (!text) return std::unexpected(text.error());
  return napi::CallbackArgs{*text};
}

using Callback = napi::ThreadsafeCallback<Message>;

// The fake host is one shared object, so it is reset before and after each test; otherwise queued
// calls and forced statuses would leak into the next one.
class CallbackTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeHost::get().reset();
    destroyed = 0;
  }

  std::shared_ptr<Callback> make(size_t queue_size) {
    auto& host = FakeHost::get();
    function_ = host.make(napi_test::Value{.type = napi_function});
    auto created = Callback::create(host.env(), function_, queue_size, build);
    EXPECT_TRUE(created.has_value());
    return std::make_shared<Callback>(std::move(*created));
  }

  void TearDown() override { FakeHost::get().reset(); }

  // Plays the host finalising the function on its own, before the callback has released it.
  void finalize_as_host() { FakeHost::get().finalize(FakeHost::get().tsfns.at(0)); }

  napi_value function_ = nullptr;
};

TEST_F(CallbackTest, CallsTheFunctionWithOneArrayAndUndefinedThis) {
  auto& host = FakeHost::get();
  auto callback = make(8);
  const auto& tsfn = host.tsfns.at(0);
  EXPECT_EQ(tsfn.function, function_);
  EXPECT_EQ(tsfn.async_resource, nullptr);
  EXPECT_EQ(tsfn.max_queue_size, 8u);
  EXPECT_EQ(tsfn.initial_thread_count, 1u);

  EXPECT_EQ(callback->call(Message("closed")), napi_ok);
  ASSERT_TRUE(host.run_js_thread(false));
  ASSERT_EQ(host.function_calls.size(), 1u);
  EXPECT_EQ(host.function_this[0], host.undefined());
  // One argument arrives, and it is an array; the built values are its elements.
  ASSERT_EQ(host.function_calls[0].size(), 1u);
  const auto& array = host.at(host.function_calls[0][0]).elements;
  ASSERT_EQ(array.size(), 1u);
  EXPECT_EQ(host.at(array[0]).text, "closed");
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(host.fatal.empty());

  // The last reference releases the function once.
  callback.reset();
  EXPECT_EQ(host.tsfns.at(0).releases, std::vector{napi_tsfn_release});
}

TEST_F(CallbackTest, RefusedMessagesAreFreedAndStatusesMapped) {
  auto& host = FakeHost::get();
  auto callback = make(8);
  // The first two statuses pass through unchanged. 30 is beyond the known range, which ends at 22,
  // so it must come back as STATUS_UNKNOWN.
  const std::vector<std::pair<int, napi_status>> cases = {
      {napi_queue_full, napi_queue_full},
      {napi_closing, napi_closing},
      {30, napi::STATUS_UNKNOWN},
  };
  for (const auto& [answer, expected] : cases) {
    host.call_status = static_cast<napi_status>(answer);
    destroyed = 0;
    EXPECT_EQ(callback->call(Message("lost")), expected) << answer;
    EXPECT_EQ(destroyed, 1) << answer;
  }
  EXPECT_TRUE(host.queued.empty());
}

TEST_F(CallbackTest, AbortedByTheHostDropsCallsAndSkipsRelease) {
  auto& host = FakeHost::get();
  auto callback = make(8);
  finalize_as_host();
  EXPECT_TRUE(callback->aborted());
  // The callback reports napi_closing by itself: the fake host has not been told to refuse, and
  // its queue stays empty.
  EXPECT_EQ(callback->call(Message("late")), napi_closing);
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(host.queued.empty());
  callback.reset();
  // The host has already finalised the function, so dropping the last reference must not release
  // it.
  EXPECT_TRUE(host.tsfns.at(0).releases.empty());
}

TEST_F(CallbackTest, FailuresOnTheJavaScriptThreadBecomeUncaughtExceptions) {
  auto& host = FakeHost::get();
  auto callback = make(8);

  // The function throws: its exception is taken and handed over.
  napi_value thrown = host.string("thrown by the callback");
  host.function_throws = thrown;
  ASSERT_EQ(callback->call(Message("event")), napi_ok);
  ASSERT_TRUE(host.run_js_thread(false));
  ASSERT_EQ(host.fatal.size(), 1u);
  EXPECT_EQ(host.fatal[0], thrown);
  // The exception was cleared when it was taken, so it does not stay pending beside the fatal
  // report.
  EXPECT_EQ(host.pending, nullptr);

  // The argument builder fails: its error is handed over and the function is not called.
  host.function_throws = nullptr;
  // Forgets the earlier call, so the empty check below speaks for the "broken" message alone.
  host.function_calls.clear();
  ASSERT_EQ(callback->call(Message("broken")), napi_ok);
  ASSERT_TRUE(host.run_js_thread(false));
  ASSERT_EQ(host.fatal.size(), 2u);
  EXPECT_EQ(host.at(host.fatal[1]).text, "cannot build");
  EXPECT_EQ(host.property_text(host.fatal[1], "code"), "StringExpected");
  EXPECT_TRUE(host.function_calls.empty());

  // No environment (it is going away): nothing is called, the message is freed.
  destroyed = 0;
  ASSERT_EQ(callback->call(Message("teardown")), napi_ok);
  // Taken from the queue by hand so that call_js can be run with a null environment.
  auto queued = host.queued.front();
  host.queued.pop_front();
  queued.tsfn->call_js(nullptr, nullptr, queued.tsfn->context, queued.data);
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(host.function_calls.empty());
  EXPECT_EQ(host.fatal.size(), 2u);
}

// A message whose storage its sender owns: it crosses the queue as the cell's own address, and
// each way it ends gives the cell back once.
struct Cell {
  std::string text;
  int given_back = 0;
};
// Holds a cell that it must give back once. Moving or into_raw leaves `cell` null, so the emptied
// message gives nothing back; from_raw takes the duty up again. Each into_raw therefore needs one
// matching from_raw, or the cell is never returned.
struct CellMessage {
  Cell* cell;
  explicit CellMessage(Cell* owned) : cell(owned) {}
  CellMessage(CellMessage&& other) noexcept : cell(std::exchange(other.cell, nullptr)) {}
  ~CellMessage() {
    if (cell != nullptr) ++cell->given_back;
  }
  void* into_raw() && { return std::exchange(cell, nullptr); }
  static CellMessage from_raw(void* raw) { return CellMessage(static_cast<Cell*>(raw)); }
};
// Fixes which kind each type counts as: Message has no into_raw and from_raw, so it must not
// qualify.
static_assert(napi::RawMessage<CellMessage>);
static_assert(!napi::RawMessage<Message>);

napi::Result<napi::CallbackArgs> build_cell(napi_env env, CellMessage& message) {
  auto text = napi::to_js(env, message.cell->text);
  if (!text) return std::unexpected(text.error());
  return napi::CallbackArgs{*text};
}

TEST_F(CallbackTest, SenderOwnedMessagesTravelAsTheirPointerAndComeBackOnce) {
  auto& host = FakeHost::get();
  auto created = napi::ThreadsafeCallback<CellMessage>::create(
      host.env(), host.make(napi_test::Value{.type = napi_function}), 8, build_cell);
  ASSERT_TRUE(created.has_value());
  auto& callback = *created;

  Cell delivered{"delivered"};
  ASSERT_EQ(callback.call(CellMessage(&delivered)), napi_ok);
  ASSERT_EQ(host.queued.size(), 1u);
  // The queued data is the cell's own address, so no wrapper was allocated around it. The zero
  // count below shows that the queue still holds the cell.
  EXPECT_EQ(host.queued.front().data, &delivered);
  EXPECT_EQ(delivered.given_back, 0);
  ASSERT_TRUE(host.run_js_thread(false));
  ASSERT_EQ(host.function_calls.size(), 1u);
  EXPECT_EQ(host.at(host.at(host.function_calls[0][0]).elements.at(0)).text, "delivered");
  EXPECT_EQ(delivered.given_back, 1);

  Cell refused{"refused"};
  host.call_status = napi_queue_full;
  EXPECT_EQ(callback.call(CellMessage(&refused)), napi_queue_full);
  EXPECT_EQ(refused.given_back, 1);
  // Lets the host accept calls again; otherwise the next message would be refused and never reach
  // the queue.
  host.call_status = napi_ok;

  Cell teardown{"teardown"};
  ASSERT_EQ(callback.call(CellMessage(&teardown)), napi_ok);
  auto queued = host.queued.front();
  host.queued.pop_front();
  queued.tsfn->call_js(nullptr, nullptr, queued.tsfn->context, queued.data);
  EXPECT_EQ(teardown.given_back, 1);

  Cell late{"late"};
  finalize_as_host();
  EXPECT_EQ(callback.call(CellMessage(&late)), napi_closing);
  EXPECT_EQ(late.given_back, 1);
  // Still 1: of the four cells only the first reached the function.
  EXPECT_EQ(host.function_calls.size(), 1u);
}

}  // namespace
