/*
 * Checks that a fault or failed assertion outside a promise body reports its location and message
 * on stderr and ends the process.
 */
#include <gtest/gtest.h>

#include "napi/fault.h"

namespace {

TEST(FaultDeathTest, OutsideAPromiseBodyReportsAndAborts) {
  // This style runs the test binary afresh for the dying child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NAPI_FAULT("reservation key matches slot"),
               "thread '.*' faulted at test/fault_test.cc:[0-9]+:[0-9]+:\n"
               "reservation key matches slot\n");
  EXPECT_DEATH(NAPI_ASSERT(1 > 2), "faulted at .*:\nassertion failed: 1 > 2\n");
}

}  // namespace
