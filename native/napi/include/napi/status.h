// Errors as values: a Node-API status with a message, the status rule and the throwing rule.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <node_api.h>

namespace napi {

// What any status outside 1..22 becomes when it is taken over into an error: "Unknown", the
// status Node-API numbers 1024. napi_status cannot hold 1024 (its values end at 31; anything
// beyond is undefined behaviour), so it is kept as 31, which no Node-API call answers.
inline constexpr napi_status STATUS_UNKNOWN = static_cast<napi_status>(31);

// 1..22 stay as they are, 0 stays success, every other value becomes STATUS_UNKNOWN.
napi_status status_rule(napi_status status);

// "Ok", "InvalidArg", ... "NoExternalBuffersAllowed" for 0..22, "Unknown" for anything else.
std::string_view status_name(napi_status status);

struct Error {
  napi_status status = napi_generic_failure;
  std::string message{};
};

template <class T>
using Result = std::expected<T, Error>;

// An error carrying a failed Node-API call's status under the status rule.
Error status_error(napi_status status, std::string message);

// Success for napi_ok, else status_error(status, message).
Result<void> check(napi_status status, std::string_view message);

// The one way an error reaches JavaScript as an exception:
// - PendingException: nothing is thrown, the pending exception stays;
// - another exception already pending: that one is taken and thrown again, `error` is dropped;
// - otherwise an Error with `code` = status_name(status) and the message is thrown.
void throw_error(napi_env env, const Error& error);

// Ends an entry point: the value, or nullptr after throwing the error.
napi_value finish(napi_env env, Result<napi_value> result);

// A JavaScript Error object with `code` = status_name(error.status) and the message.
Result<napi_value> make_js_error(napi_env env, const Error& error);

}  // namespace napi
