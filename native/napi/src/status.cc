/*
 * Turns host status codes into Error values and Error values into JavaScript exceptions. Code
 * inside the layer passes failures up as Results, made by check or status_error; throw_error and
 * finish then hand them to JavaScript. An exception already pending takes precedence over a new
 * error.
 */
#include "napi/status.h"

#include <array>

#include "internal.h"
#include "napi/functions.h"

namespace napi {
namespace {

// Indexed by the numeric napi_status, so the order must match that enum: napi_generic_failure is 9
// and finds "GenericFailure". A new name goes at the end.
constexpr std::array<std::string_view, 23> STATUS_NAMES = {
    "Ok",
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
    "NoExternalBuffersAllowed",
};

// With 23 names, 0 to 22 are known. The check must precede each use of a status as an index.
bool known(napi_status status) {
  auto value = static_cast<int>(status);
  return value >= 0 && value < static_cast<int>(STATUS_NAMES.size());
}

}  // namespace

napi_status status_rule(napi_status status) {
  return known(status) ? status : STATUS_UNKNOWN;
}

std::string_view status_name(napi_status status) {
  return known(status) ? STATUS_NAMES[status] : "Unknown";
}

// A status outside the table is stored as STATUS_UNKNOWN: 30 becomes that, 22 stays.
Error status_error(napi_status status, std::string message) {
  return Error{status_rule(status), std::move(message)};
}

Result<void> check(napi_status status, std::string_view message) {
  if (status == napi_ok) return {};
  return std::unexpected(status_error(status, std::string(message)));
}

// The status name becomes the error's `code` property. A failure on the way returns the error of
// the failing host call, not the one passed in.
Result<napi_value> make_js_error(napi_env env, const Error& error) {
  const auto& api = fn();
  std::string_view name = status_name(error.status);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value result = nullptr;
  if (auto made = check(api.napi_create_string_utf8(env, name.data(), name.size(), &code),
                        "Failed to create error code");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (auto made = check(
          api.napi_create_string_utf8(env, error.message.data(), error.message.size(), &message),
          "Failed to create error message");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (auto made =
          check(api.napi_create_error(env, code, message, &result), "Failed to create error");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  return result;
}

Result<napi_value> detail::pending_or_error(napi_env env, const Error& error) {
  const auto& api = fn();
  bool pending = false;
  // If the query itself fails, this falls through and builds a new error.
  if (api.napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    if (auto taken = check(api.napi_get_and_clear_last_exception(env, &exception),
                           "Failed to take the pending exception");
        !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    return exception;
  }
  return make_js_error(env, error);
}

void throw_error(napi_env env, const Error& error) {
  // This status says an exception is already waiting in the environment, so it is left there.
  if (error.status == napi_pending_exception) return;
  if (auto value = detail::pending_or_error(env, error)) fn().napi_throw(env, *value);
}

// For the end of a native callback: the null return goes with the exception just thrown.
napi_value finish(napi_env env, Result<napi_value> result) {
  if (result) return *result;
  throw_error(env, result.error());
  return nullptr;
}

}  // namespace napi
