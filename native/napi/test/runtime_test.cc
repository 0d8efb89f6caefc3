/*
 * Checks how the worker pool picks its size from the environment, and what shutdown does to bodies
 * that are queued or already running. The pool belongs to the process, so the second test first
 * shuts down whatever is there and then starts its own. Promises, not sleeps, fix the order of
 * events.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "napi/runtime.h"

namespace {

TEST(RuntimeTest, WorkerCountFromEnvironment) {
  // hardware_concurrency() may answer 0 when the count is unknown, hence the floor of 1.
  const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  const std::vector<std::pair<const char*, std::size_t>> cases = {
      {"3", 3}, {"0", cpus}, {"-2", cpus}, {"4x", cpus}, {"", cpus}};
  for (const auto& [text, expected] : cases) {
    setenv("NAPI_RUNTIME_WORKERS", text, 1);
    EXPECT_EQ(napi::runtime::default_worker_count(), expected) << text;
  }
  unsetenv("NAPI_RUNTIME_WORKERS");
  EXPECT_EQ(napi::runtime::default_worker_count(), cpus);
}

TEST(RuntimeTest, ShutdownDropsQueuedBodiesAndLetsRunningOnesFinish) {
  napi::runtime::shutdown();
  // One worker, so a blocked first body keeps the second in the queue.
  ASSERT_TRUE(napi::runtime::start(1));
  EXPECT_FALSE(napi::runtime::start(1));

  std::promise<void> entered;
  std::promise<void> proceed;
  std::promise<void> finished;
  auto proceed_signal = proceed.get_future().share();
  bool queued_ran = false;
  bool queued_destroyed = false;
  // Its destructor shows that the queued body was destroyed, not merely skipped.
  struct Witness {
    bool* destroyed;
    ~Witness() { *destroyed = true; }
  };

  ASSERT_TRUE(napi::runtime::submit({.run = [&] {
    entered.set_value();
    proceed_signal.wait();
    finished.set_value();
  }}));
  entered.get_future().wait();
  ASSERT_TRUE(napi::runtime::submit(
      {.run = [&, witness = std::make_shared<Witness>(&queued_destroyed)] { queued_ran = true; }}));

  napi::runtime::shutdown();  // returns while the first body still runs
  EXPECT_FALSE(napi::runtime::running());
  EXPECT_TRUE(queued_destroyed);
  EXPECT_FALSE(napi::runtime::submit({.run = [] {}}));

  proceed.set_value();
  finished.get_future().wait();
  EXPECT_FALSE(queued_ran);

  EXPECT_TRUE(napi::runtime::start(1));  // a later registration may start a new pool
}

}  // namespace
