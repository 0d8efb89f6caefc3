#include <gtest/gtest.h>

#include "napi/functions.h"

namespace {

TEST(FunctionsTest, MissingSymbolGetsItsOwnStandby) {
  // The test binary exports only the few names register_module_test.cc stands in for.
  napi::bind_from_host();
  testing::internal::CaptureStderr();
  napi_value value = nullptr;
  EXPECT_EQ(napi::fn().napi_fatal_exception(nullptr, nullptr), napi_ok);
  EXPECT_EQ(napi::fn().napi_get_global(nullptr, &value), napi_ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Node-API symbol napi_fatal_exception has not been loaded\n"
            "Node-API symbol napi_get_global has not been loaded\n");
  EXPECT_EQ(value, nullptr);
}

}  // namespace
