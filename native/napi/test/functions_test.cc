#include <gtest/gtest.h>

#include "napi/functions.h"

namespace {

TEST(FunctionsTest, MissingSymbolGetsItsOwnStandby) {
  // The test binary is no Node.js host: binding finds none of the names.
  napi::bind_from_host();
  testing::internal::CaptureStderr();
  napi_value value = nullptr;
  EXPECT_EQ(napi::fn().napi_throw(nullptr, nullptr), napi_ok);
  EXPECT_EQ(napi::fn().napi_create_object(nullptr, &value), napi_ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Node-API symbol napi_throw has not been loaded\n"
            "Node-API symbol napi_create_object has not been loaded\n");
  EXPECT_EQ(value, nullptr);
}

}  // namespace
