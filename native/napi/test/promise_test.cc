/*
 * Checks how a promise body that runs on a worker thread settles its promise, and what happens
 * when the promise cannot be set up. The worker's outcome reaches the fake host as a queued
 * thread-safe call, and run_js_thread() then settles the promise on the test thread. Results are
 * read from the host's resolved, rejected and thrown lists, and fault reports from captured
 * stderr. The tests also follow the release step and the poisoning of mutexes held during a fault.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fake_host.h"
#include "napi/convert.h"
#include "napi/fault.h"
#include "napi/poison_mutex.h"
#include "napi/promise.h"
#include "napi/runtime.h"

namespace {

using napi_test::FakeHost;

struct Case {
  const char* name;
  std::function<napi::Result<uint32_t>()> body;
  const char* code;  // nullptr: resolves
  const char* message;
};

// The value 99 makes the conversion fail after the body has succeeded, which reaches a rejection
// that a failing body cannot produce.
napi::Result<napi_value> convert(napi_env env, uint32_t value) {
  if (value == 99) return std::unexpected(napi::Error{napi_number_expected, "not convertible"});
  return napi::to_js(env, value);
}

class PromiseTest : public testing::Test {
 protected:
  // The worker pool must be running before a promise is spawned, and the reset gives the test an
  // empty queue and fresh records.
  void SetUp() override {
    napi::runtime::start(2);
    FakeHost::get().reset();
  }
  // Finalises the thread-safe functions left by the test while the objects they refer to can still
  // be reached.
  void TearDown() override { FakeHost::get().reset(); }
};

TEST_F(PromiseTest, SettlesWithResultErrorOrFault) {
  const std::vector<Case> cases = {
      {"value", [] { return napi::Result<uint32_t>(7); }, nullptr, nullptr},
      {"error",
       [] {
         return napi::Result<uint32_t>(std::unexpected(napi::Error{napi_invalid_arg, "bad"}));
       },
       "InvalidArg", "bad"},
      {"conversion failure", [] { return napi::Result<uint32_t>(99); }, "NumberExpected",
       "not convertible"},
      {"fixed fault",
       []() -> napi::Result<uint32_t> { NAPI_FAULT("reservation key matches slot"); },
       "GenericFailure", "reservation key matches slot"},
      {"assertion",
       []() -> napi::Result<uint32_t> {
         int channels = 0;
         // With zero channels the condition is false. The rejection message quotes the text of the
         // condition, not the value of the variable.
         NAPI_ASSERT(channels >= 1);
         return 1;
       },
       "GenericFailure", "assertion failed: channels >= 1"},
      {"formatted fault", []() -> napi::Result<uint32_t> { NAPI_FAULT_FMT("slot ", 3, " lost"); },
       "GenericFailure", "Panic in async function"},
      {"equality assertion",
       []() -> napi::Result<uint32_t> {
         // Compares 2 with 3. The two values appear just in the stderr report checked below, while
         // the rejection carries the general message, as it does for the formatted fault above.
         NAPI_ASSERT_EQ(1 + 1, 3);
         return 1;
       },
       "GenericFailure", "Panic in async function"},
  };
  auto& host = FakeHost::get();
  // One capture spans the whole loop, so the searches after it find the reports of the different
  // fault cases in a single text.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    // Starts the case with empty lists, so the exact counts below belong to this case alone.
    host.reset();
    int released = 0;
    napi_value promise =
        napi::spawn_promise<uint32_t>(host.env(), c.body, convert, [&](napi_env) { ++released; });
    ASSERT_NE(promise, nullptr) << c.name;
    // Waits for the worker's call and runs it here, so the reads that follow happen after the
    // promise has settled.
    ASSERT_TRUE(host.run_js_thread(true)) << c.name;
    EXPECT_FALSE(host.run_js_thread(false)) << c.name << ": settled once";
    EXPECT_EQ(released, 1) << c.name;

    ASSERT_EQ(host.tsfns.size(), 1u);
    const auto& tsfn = host.tsfns[0];
    EXPECT_EQ(tsfn.function, nullptr);
    EXPECT_EQ(tsfn.max_queue_size, 0u);
    EXPECT_EQ(tsfn.initial_thread_count, 1u);
    // Exactly one release, in the ordinary mode and not the aborting one, matches the initial
    // thread count of 1.
    EXPECT_EQ(tsfn.releases, std::vector{napi_tsfn_release}) << c.name;

    if (c.code == nullptr) {
      ASSERT_EQ(host.resolved.size(), 1u) << c.name;
      EXPECT_EQ(host.at(host.resolved[0]).number, 7);
      EXPECT_TRUE(host.rejected.empty());
    } else {
      ASSERT_EQ(host.rejected.size(), 1u) << c.name;
      EXPECT_TRUE(host.resolved.empty());
      EXPECT_EQ(host.property_text(host.rejected[0], "code"), c.code) << c.name;
      EXPECT_EQ(host.at(host.rejected[0]).text, c.message) << c.name;
    }
  }
  std::string report = testing::internal::GetCapturedStderr();
  // The thread name varies with the worker that ran the body, so just its prefix is matched.
  EXPECT_NE(report.find("thread 'napi-worker-"), std::string::npos) << report;
  EXPECT_NE(report.find("' faulted at test/promise_test.cc:"), std::string::npos) << report;
  EXPECT_NE(report.find(":\nreservation key matches slot\n"), std::string::npos) << report;
  EXPECT_NE(report.find(":\nslot 3 lost\n"), std::string::npos) << report;
  EXPECT_NE(report.find("assertion `1 + 1 == 3` failed\n  left: 2\n right: 3\n"), std::string::npos)
      << report;
}

TEST_F(PromiseTest, FaultPoisonsTheMutexItUnwindsThrough) {
  auto& host = FakeHost::get();
  napi::PoisonMutex<int> shared(5);
  // Locked and released before the fault, so it shows that a mutex is not marked merely because
  // the faulting body used it earlier.
  napi::PoisonMutex<int> untouched(1);
  testing::internal::CaptureStderr();
  napi::spawn_promise<void>(
      host.env(),
      [&]() -> napi::Result<void> {
        { auto before = untouched.lock(); }
        // This guard is still held when the fault is thrown, so its destructor runs during
        // unwinding and marks the mutex. The write of 6 before the fault is kept.
        auto guard = shared.lock();
        **guard = 6;
        NAPI_FAULT("held the lock");
      },
      [](napi_env env) { return napi::undefined_value(env); });
  // The body refers to locals of this test, so its completion has to be awaited before they go out
  // of scope.
  ASSERT_TRUE(host.run_js_thread(true));
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(host.rejected.size(), 1u);
  EXPECT_FALSE(untouched.is_poisoned());
  auto locked = shared.lock();
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(*locked.error(), 6);  // reachable for users that ignore the mark
}

// A promise that cannot be handed over is never returned; its deferred is concluded all the same
// (rejected with the value that is thrown), and the release step runs once.
TEST_F(PromiseTest, FailedSetupReleasesThrowsAndConcludesTheDeferred) {
  const struct {
    const char* name;
    std::function<void()> break_setup;
    const char* code;
  } cases[] = {
      {"thread-safe function refused",
       [] {
         // Copies the bound table and replaces a single entry, so the remaining calls still reach
         // the fake host. The test expects status 30 to be reported under the code "Unknown".
         napi::Functions table = napi::fn();
         table.napi_create_threadsafe_function =
             [](napi_env, napi_value, napi_value, napi_value, size_t, size_t, void*, napi_finalize,
                void*, napi_threadsafe_function_call_js,
                napi_threadsafe_function*) { return static_cast<napi_status>(30); };
         napi::install_table(table);
       },
       "Unknown"},
      {"task runtime stopped", [] { napi::runtime::shutdown(); }, "GenericFailure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& host = FakeHost::get();
    host.reset();
    // Has to follow the reset, which installs a complete table again and would undo a replaced
    // entry.
    c.break_setup();
    int released = 0;
    bool ran = false;
    napi_value promise = napi::spawn_promise<void>(
        host.env(),
        [&]() -> napi::Result<void> {
          ran = true;
          return {};
        },
        [](napi_env env) { return napi::undefined_value(env); }, [&](napi_env) { ++released; });
    EXPECT_EQ(promise, nullptr);
    EXPECT_EQ(released, 1);
    ASSERT_EQ(host.thrown.size(), 1u);
    EXPECT_EQ(host.property_text(host.thrown[0], "code"), c.code);
    ASSERT_EQ(host.rejected.size(), 1u);
    // Compares handles, so the deferred must be rejected with the very same error object, not with
    // an equal copy.
    EXPECT_EQ(host.rejected[0], host.thrown[0]);
    // Nothing may be left in the queue, and the body must not have run, since the caller was
    // already told of the failure.
    EXPECT_FALSE(host.run_js_thread(false));
    EXPECT_FALSE(ran);
    // The second case stops the pool, so one is started again for whatever runs next.
    napi::runtime::start(2);
  }
}

}  // namespace
