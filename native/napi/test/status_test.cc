/*
 * Checks how status codes map to names and rules, and how an error becomes a JavaScript exception.
 * The mapping test walks the whole range of known codes and a few beyond it. The throwing test
 * runs against a fake host shared through FakeHost::get(), which records thrown values and calls,
 * so it is reset before each scenario.
 */
#include <gtest/gtest.h>

#include "fake_host.h"
#include "napi/status.h"

namespace {

using napi_test::FakeHost;

TEST(StatusTest, NamesAndRule) {
  // The position in this list is the numeric status: index 0 is Ok, index 9 is GenericFailure and
  // index 22 is NoExternalBuffersAllowed. Inserting or reordering an entry shifts the expectation
  // for each one after it.
  const std::vector<std::string_view> names = {"Ok",
                                               "InvalidArg",
                                               "ObjectExpected",
                                               "StringExpected",
                                               "NameExpected",
                                               "FunctionExpected",
                                               "NumberExpected",
                                               "BooleanExpected",
                                               "ArrayExpected",
                                               "GenericFailure",
                                               "PendingException",
                                               "Cancelled",
                                               "EscapeCalledTwice",
                                               "HandleScopeMismatch",
                                               "CallbackScopeMismatch",
                                               "QueueFull",
                                               "Closing",
                                               "BigintExpected",
                                               "DateExpected",
                                               "ArrayBufferExpected",
                                               "DetachableArraybufferExpected",
                                               "WouldDeadlock",
                                               "NoExternalBuffersAllowed"};
  for (int value = 0; value < static_cast<int>(names.size()); ++value) {
    auto status = static_cast<napi_status>(value);
    EXPECT_EQ(napi::status_name(status), names[value]) << value;
    EXPECT_EQ(napi::status_rule(status), status) << value;
  }
  // 23 is the first value past the 23 names above. Codes outside the table collapse to
  // STATUS_UNKNOWN, and status_error() applies the same rule, so an unlisted number does not reach
  // an Error.
  for (int value : {23, 30, 31}) {
    auto status = static_cast<napi_status>(value);
    EXPECT_EQ(napi::status_name(status), "Unknown") << value;
    EXPECT_EQ(napi::status_rule(status), napi::STATUS_UNKNOWN) << value;
    EXPECT_EQ(napi::status_error(status, "m").status, napi::STATUS_UNKNOWN) << value;
  }
}

TEST(StatusTest, ThrowingRule) {
  auto& host = FakeHost::get();

  // Nothing pending: an Error with code and message is thrown.
  host.reset();
  napi::throw_error(host.env(), napi::Error{napi_string_expected, "Expected a string"});
  ASSERT_EQ(host.thrown.size(), 1u);
  EXPECT_EQ(host.at(host.thrown[0]).text, "Expected a string");
  // The code property carries the status name as text, not its number.
  EXPECT_EQ(host.property_text(host.thrown[0], "code"), "StringExpected");

  // A pending exception wins: it is taken and thrown again, the new error is dropped.
  host.reset();
  napi_value first = host.string("first");
  host.pending = first;
  napi::throw_error(host.env(), napi::Error{napi_invalid_arg, "second"});
  ASSERT_EQ(host.thrown.size(), 1u);
  // Compares the handle itself, so a new error with the same text would not pass.
  EXPECT_EQ(host.thrown[0], first);
  EXPECT_EQ(host.pending, first);

  // PendingException throws nothing at all.
  host.reset();
  napi::throw_error(host.env(), napi::Error{napi_pending_exception, "ignored"});
  EXPECT_TRUE(host.thrown.empty());
  // The empty log shows that the host was not even asked whether something is pending.
  EXPECT_TRUE(host.log.empty());

  // finish() returns null after throwing.
  host.reset();
  // The null result is what the native callback hands back to the host, which then sees the
  // exception thrown just before.
  EXPECT_EQ(napi::finish(host.env(), std::unexpected(napi::Error{napi_generic_failure, "x"})),
            nullptr);
  EXPECT_EQ(host.thrown.size(), 1u);
}

}  // namespace
