/*
 * Checks how JavaScript values convert to C++ types and how a record object is built from C++
 * values. Values come from the fake host, and the conversions reach it through the function table
 * that its reset() installs. A failed conversion is judged by its status name and message, while a
 * built record is judged by what the host stored and by the calls it logged.
 */
#include <gtest/gtest.h>

#include "fake_host.h"
#include "napi/convert.h"

namespace {

using napi_test::FakeHost;
using napi_test::Value;

// Drops the converted value and keeps the error, so conversions to different types share one
// return type and fit in a single table of cases.
template <class T>
napi::Result<void> status_only(napi::Result<T> result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

class ConvertTest : public testing::Test {
 protected:
  // A reset before the test body gives it an empty log and a freshly installed table. Handles made
  // before the reset are no longer valid after it.
  void SetUp() override { FakeHost::get().reset(); }
};

TEST_F(ConvertTest, WrongTypesNameWhatWasExpectedAndReceived) {
  auto& host = FakeHost::get();
  napi_env env = host.env();
  // The captureless lambdas below convert to this plain function pointer, which lets one loop run
  // conversions with different target types.
  struct Case {
    napi::Result<void> (*convert)(napi_env, napi_value);
    napi_value value;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[](napi_env e, napi_value v) { return status_only(napi::from_js<std::string>(e, v)); },
       host.number(1), "StringExpected", "Expected a string, received 1"},
      {[](napi_env e, napi_value v) { return status_only(napi::from_js<uint32_t>(e, v)); },
       host.string("30"), "NumberExpected", "Expected a number, received \"30\""},
      {[](napi_env e, napi_value v) { return status_only(napi::from_js<uint32_t>(e, v)); },
       host.undefined(), "NumberExpected", "Expected a number, received undefined"},
      {[](napi_env e, napi_value v) { return status_only(napi::from_js<bool>(e, v)); },
       host.number(1), "BooleanExpected", "Expected a boolean, received 1"},
      {[](napi_env e, napi_value v) {
         // A boolean is neither undefined nor null, so the optional does not become absent and the
         // error is that of the inner number conversion.
         return status_only(napi::from_js<std::optional<uint32_t>>(e, v));
       },
       host.boolean(true), "NumberExpected", "Expected a number, received true"},
  };
  for (const auto& c : cases) {
    auto result = c.convert(env, c.value);
    // This has to stop the test on failure, because error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(napi::status_name(result.error().status), c.code);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST_F(ConvertTest, OptionalIsAbsentForUndefinedAndNull) {
  auto& host = FakeHost::get();
  EXPECT_EQ(napi::from_js<std::optional<std::string>>(host.env(), host.undefined()).value(),
            std::nullopt);
  EXPECT_EQ(napi::from_js<std::optional<std::string>>(host.env(), host.null()).value(),
            std::nullopt);
  EXPECT_EQ(napi::from_js<std::optional<std::string>>(host.env(), host.string("cap")).value(),
            "cap");
}

TEST_F(ConvertTest, RecordDefinesRequiredKeysTogetherThenSetsOptionalOnes) {
  auto& host = FakeHost::get();
  auto object = napi::RecordBuilder(host.env())
                    .required("available", true)
                    .required("backend", std::string("videotoolbox"))
                    .required("count", uint32_t{2})
                    .optional("reason", std::optional<std::string>())
                    .optional("detail", std::optional<std::string>("sentence"))
                    .build();
  ASSERT_TRUE(object.has_value());
  const Value& record = host.at(*object);
  // The fake stores one attribute for each defined key, so three keys here mean that the loop
  // below checks three attributes.
  EXPECT_EQ(record.defined_keys, (std::vector<std::string>{"available", "backend", "count"}));
  for (auto attributes : record.defined_attributes) {
    EXPECT_EQ(attributes, napi_writable | napi_enumerable | napi_configurable);
  }
  EXPECT_EQ(host.property_text(*object, "detail"), "sentence");
  EXPECT_EQ(record.properties.count("reason"), 0u);
  // Three required keys cost a single define call. The present optional adds one set call, and the
  // absent one adds none.
  EXPECT_EQ(host.log, (std::vector<std::string>{"napi_create_object", "napi_define_properties",
                                                "napi_set_named_property detail"}));
}

}  // namespace
