// The callbacks' closing status over a fake host: which answers mark a capture closing, and
// what clears the mark again.
#include "callbacks.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"

namespace vistrel {
namespace {

// State behind the fake N-API table. A test sets the answer fields before a call and reads the
// counters after it. The table entries are lambdas without captures, turned into plain function
// pointers, so they can reach this state only through the global instance.
struct FakeHost {
  napi_status call_status = napi_ok;
  int calls = 0;
  int releases = 0;
  // What the host answers about the value given to setFrameSinkHandle.
  napi_status typeof_status = napi_ok;
  napi_valuetype type = napi_external;
  napi_status external_status = napi_ok;
  void* external = nullptr;
  // The host's finaliser of each thread-safe function made, run at its teardown.
  std::vector<std::pair<napi_finalize, void*>> finalizers;

  // Runs the finaliser of the newest function still registered. The entry is popped before the
  // call, so it cannot run a second time. The vector must not be empty, because back() on an empty
  // vector is undefined; TearDown tests for that first.
  void finalize_last() {
    auto [finalize, data] = finalizers.back();
    finalizers.pop_back();
    finalize(reinterpret_cast<napi_env>(this), data, nullptr);
  }
};
FakeHost host;

// An opaque non-null handle. The fake entries ignore the environment they are given, so the
// address is passed around but not read through.
napi_env fake_env() {
  return reinterpret_cast<napi_env>(&host);
}
napi_value fake_value() {
  return reinterpret_cast<napi_value>(&host);
}

class CallbacksTest : public ::testing::Test {
 protected:
  // The saved table must be read before the new one is installed, or TearDown would have nothing
  // real to put back. The new table starts from the standby entries, and those replaced below
  // answer from host.
  void SetUp() override {
    host = FakeHost{};
    previous_ = napi::fn();
    napi::Functions table = napi::standby_functions();
    table.napi_create_string_utf8 = [](napi_env, const char*, size_t, napi_value* result) {
      *result = fake_value();
      return napi_ok;
    };
    table.napi_create_threadsafe_function = [](napi_env, napi_value, napi_value, napi_value, size_t,
                                               size_t, void* finalize_data, napi_finalize finalize,
                                               void*, napi_threadsafe_function_call_js,
                                               napi_threadsafe_function* result) {
      // Keeps the finaliser with its data in creation order, which is what lets finalize_last take
      // the most recent function.
      host.finalizers.emplace_back(finalize, finalize_data);
      *result = reinterpret_cast<napi_threadsafe_function>(&host);
      return napi_ok;
    };
    // Tests only make the host refuse messages, so the caller keeps and destroys each copy.
    table.napi_call_threadsafe_function = [](napi_threadsafe_function, void*,
                                             napi_threadsafe_function_call_mode) {
      // Counted whatever the answer is, so a count of zero proves that send gave its status
      // without reaching the host.
      ++host.calls;
      return host.call_status;
    };
    table.napi_release_threadsafe_function = [](napi_threadsafe_function,
                                                napi_threadsafe_function_release_mode) {
      ++host.releases;
      return napi_ok;
    };
    table.napi_typeof = [](napi_env, napi_value, napi_valuetype* result) {
      *result = host.type;
      return host.typeof_status;
    };
    table.napi_get_value_external = [](napi_env, napi_value, void** result) {
      *result = host.external;
      return host.external_status;
    };
    napi::install_table(table);
  }
  // Runs after the test body's locals are gone, so the ScreenCapture handle is destroyed before
  // the remaining finalisers run. They run while the fake table is still installed; the previous
  // table returns last.
  void TearDown() override {
    // Finalising frees each function's context, as the host does at teardown.
    while (!host.finalizers.empty()) host.finalize_last();
    napi::install_table(previous_);
  }

  // Holds the state lock for the whole send, because the callback is read out of the guarded
  // state. Both the lock result and the callback are dereferenced unchecked, so a lifecycle
  // callback must be set and the state must not be poisoned.
  static napi_status send_lifecycle(CaptureInner& inner) {
    auto state = lock_state(inner);
    return send(inner, *(*state)->lifecycle_callback, {"diagnostic", "text"});
  }

 private:
  napi::Functions previous_{};
};

// A full queue is reported as it is, the unlisted status 30 becomes STATUS_UNKNOWN, and neither
// sets the mark. napi_closing is passed on and sets it.
TEST_F(CallbacksTest, OnlyTheClosingAnswerMarksTheCapture) {
  ScreenCapture capture = ScreenCapture::create();
  ASSERT_TRUE(capture.set_lifecycle_callback(fake_env(), fake_value()).has_value());
  const struct {
    napi_status answer;
    napi_status reported;
    bool closing;
  } cases[] = {
      {napi_queue_full, napi_queue_full, false},
      {static_cast<napi_status>(30), napi::STATUS_UNKNOWN, false},
      {napi_closing, napi_closing, true},
  };
  for (const auto& c : cases) {
    // The mark outlasts a send, so it is cleared for each row; otherwise a row placed after the
    // closing one would inherit it.
    capture.inner->callbacks_closing.store(false);
    host.call_status = c.answer;
    EXPECT_EQ(send_lifecycle(*capture.inner), c.reported) << c.answer;
    EXPECT_EQ(capture.inner->callbacks_closing.load(), c.closing) << c.answer;
  }
}

TEST_F(CallbacksTest, OnlyANewLifecycleCallbackReopensDelivery) {
  ScreenCapture capture = ScreenCapture::create();
  ASSERT_TRUE(capture.set_lifecycle_callback(fake_env(), fake_value()).has_value());
  host.call_status = napi_closing;
  send_lifecycle(*capture.inner);
  ASSERT_TRUE(capture.inner->callbacks_closing.load());

  ASSERT_TRUE(capture.set_audio_frame_callback(fake_env(), fake_value()).has_value());
  ASSERT_TRUE(capture.set_audio_diagnostic_callback(fake_env(), fake_value()).has_value());
  EXPECT_TRUE(capture.inner->callbacks_closing.load());

  // Read after three callbacks are in place, so the difference below counts just what replacing
  // the lifecycle callback releases.
  const int releases = host.releases;
  // The host would still answer napi_closing here. The mark is therefore cleared by installing the
  // callback, not by a delivery that succeeded.
  ASSERT_TRUE(capture.set_lifecycle_callback(fake_env(), fake_value()).has_value());
  EXPECT_FALSE(capture.inner->callbacks_closing.load());
  EXPECT_EQ(host.releases, releases + 1) << "the replaced function is released";
}

// Once its finaliser has run, a function is known to be gone: send answers napi_closing by itself,
// leaves the host's call count at zero and still marks the capture.
TEST_F(CallbacksTest, AFinalisedFunctionAnswersClosingWithoutACall) {
  ScreenCapture capture = ScreenCapture::create();
  ASSERT_TRUE(capture.set_encoder_diagnostic_callback(fake_env(), fake_value()).has_value());
  // The encoder callback was set last, so its finaliser is the back entry. Popping it also keeps
  // TearDown from running it again.
  host.finalize_last();
  auto state = lock_state(*capture.inner);
  EXPECT_EQ(
      send(*capture.inner, *(*state)->encoder_diagnostic_callback, {"encoderRingFull", "cap"}),
      napi_closing);
  EXPECT_EQ(host.calls, 0);
  EXPECT_TRUE(capture.inner->callbacks_closing.load());
}

// The refusal must not leak the function made for the new callback: it is released once, while the
// callback already stored stays in place.
TEST_F(CallbacksTest, APoisonedStateKeepsTheOldCallbackAndReleasesTheNewOne) {
  ScreenCapture capture = ScreenCapture::create();
  ASSERT_TRUE(capture.set_lifecycle_callback(fake_env(), fake_value()).has_value());
  const int releases = host.releases;
  capture.inner->state.poison();
  auto refused = capture.set_lifecycle_callback(fake_env(), fake_value());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, napi_generic_failure);
  EXPECT_EQ(refused.error().message, "ScreenCapture state lock poisoned");
  EXPECT_EQ(host.releases, releases + 1);
  // Locking a poisoned state yields an error that still gives access to the data, which lets the
  // test look at the stored callback.
  auto state = capture.inner->state.lock();
  EXPECT_NE(state.error()->lifecycle_callback, nullptr);
}

// The rows follow the checks: the status of typeof, then the type, then the external value. A
// failed typeof reports its own status with an empty message, and 31 maps to STATUS_UNKNOWN. The
// last row pairs a non-null pointer with a failed read, so the read's status counts as well as the
// pointer.
TEST_F(CallbacksTest, FrameSinkHandleRefusals) {
  const std::string expects =
      "ScreenCapture.setFrameSinkHandle expects a native external frame sink handle";
  const std::string empty =
      "ScreenCapture.setFrameSinkHandle received an empty native external frame sink handle";
  // Just a non-null address, so that rows testing another refusal cannot be refused for a null
  // pointer.
  int placeholder = 0;
  const struct {
    napi_status typeof_status;
    napi_valuetype type;
    napi_status external_status;
    void* external;
    napi_status status;
    std::string message;
  } cases[] = {
      {napi_invalid_arg, napi_external, napi_ok, &placeholder, napi_invalid_arg, ""},
      {static_cast<napi_status>(31), napi_external, napi_ok, &placeholder, napi::STATUS_UNKNOWN,
       ""},
      {napi_ok, napi_object, napi_ok, &placeholder, napi_invalid_arg, expects},
      {napi_ok, napi_external, napi_ok, nullptr, napi_invalid_arg, empty},
      {napi_ok, napi_external, napi_generic_failure, &placeholder, napi_invalid_arg, empty},
  };
  ScreenCapture capture = ScreenCapture::create();
  for (const auto& c : cases) {
    host.typeof_status = c.typeof_status;
    host.type = c.type;
    host.external_status = c.external_status;
    host.external = c.external;
    auto refused = capture.set_frame_sink_handle(fake_env(), fake_value());
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().status, c.status) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
  }
  // Four of the five rows offered a non-null pointer, yet none was stored.
  EXPECT_EQ(capture.inner->sink_handle.value, nullptr);
}

}  // namespace
}  // namespace vistrel
