/*
 * Checks that a mutex is poisoned when an exception starts while its guard is held, or by an
 * explicit poison() call, but not by an ordinary release.
 */
#include <gtest/gtest.h>

#include "napi/fault.h"
#include "napi/poison_mutex.h"

namespace {

TEST(PoisonMutexTest, OnlyUnwindingPoisons) {
  napi::PoisonMutex<int> mutex(1);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 2;
  }
  EXPECT_FALSE(mutex.is_poisoned());

  // A guard taken while another fault already unwinds is not marked by that fault.
  try {
    // Its destructor runs while "outer" unwinds, so the guard is both taken and released with that
    // exception already in flight.
    struct Inner {
      napi::PoisonMutex<int>& mutex;
      ~Inner() {
        auto guard = mutex.lock();
        EXPECT_TRUE(guard.has_value());
      }
    } inner{mutex};
    throw napi::Fault{"outer", true};
  } catch (const napi::Fault&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());

  try {
    auto guard = mutex.lock();
    throw napi::Fault{"inside", true};
  } catch (const napi::Fault&) {
  }
  EXPECT_TRUE(mutex.is_poisoned());

  auto poisoned = mutex.lock();
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(*poisoned.error(), 2);
  // The error carries a guard that holds the lock, so it must be released before this thread locks
  // again.
  poisoned.error().unlock();
  EXPECT_EQ(*mutex.lock_ignoring_poison(), 2);
}

TEST(PoisonMutexTest, MarkedByHand) {
  napi::PoisonMutex<std::string> mutex("id");
  mutex.poison();
  EXPECT_FALSE(mutex.lock().has_value());
}

}  // namespace
