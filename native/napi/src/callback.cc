/*
 * Ties a JavaScript callback to a thread-safe function and keeps its shutdown orderly. Creation
 * hands the context to the host, whose finaliser later marks the shared state as aborted and
 * deletes the context. The release path reads that mark under the same lock, so it does not
 * release a function that has already been finalised. Calls into JavaScript report their failures
 * to the host as uncaught exceptions instead of returning them.
 */
#include "napi/callback.h"

#include <mutex>

#include "internal.h"
#include "napi/fault.h"

namespace napi::detail {
namespace {

constexpr const char* CALLBACK_RESOURCE_NAME = "napi_threadsafe_callback";
constexpr const char* CALL_FAILED = "Call JavaScript callback failed in threadsafe function";

void finalize_callback(napi_env, void* data, void*) {
  auto* context = static_cast<CallbackContext*>(data);
  {
    // The exclusive lock waits for a release that is already under way. It ends with this inner
    // block, before the context through which the state is reached is deleted.
    std::unique_lock lock(context->state->lock);
    context->state->aborted = true;
  }
  delete context;
}

// Hands an error to the host as an uncaught exception; a pending exception goes first.
void report_uncaught(napi_env env, const Error& error) {
  if (auto value = pending_or_error(env, error)) fn().napi_fatal_exception(env, *value);
}

}  // namespace

Result<napi_threadsafe_function> create_callback_tsfn(napi_env env, napi_value function,
                                                      std::size_t queue_size,
                                                      napi_threadsafe_function_call_js call_js,
                                                      CallbackContext* context) {
  const auto& api = fn();
  // Owns the context until the host accepts it, so both error returns below destroy it.
  std::unique_ptr<CallbackContext> owned(context);
  napi_value name = nullptr;
  if (napi_status status =
          api.napi_create_string_utf8(env, CALLBACK_RESOURCE_NAME, NAPI_AUTO_LENGTH, &name);
      status != napi_ok) {
    return std::unexpected(
        status_error(status, "Failed to create async resource name of threadsafe function"));
  }
  napi_threadsafe_function tsfn = nullptr;
  if (napi_status status =
          api.napi_create_threadsafe_function(env, function, nullptr, name, queue_size, 1, context,
                                              finalize_callback, context, call_js, &tsfn);
      status != napi_ok) {
    return std::unexpected(status_error(status, "Failed to create threadsafe function"));
  }
  owned.release();  // the host's finaliser deletes it
  return tsfn;
}

void invoke_callback(napi_env env, napi_value function, Result<CallbackArgs> args) {
  const auto& api = fn();
  if (!args) {
    report_uncaught(env, args.error());
    return;
  }
  napi_value array = nullptr;
  if (napi_status status = api.napi_create_array_with_length(env, args->size(), &array);
      status != napi_ok) {
    report_uncaught(env, status_error(status, CALL_FAILED));
    return;
  }
  for (uint32_t index = 0; index < args->size(); ++index) {
    if (napi_status status = api.napi_set_element(env, array, index, (*args)[index]);
        status != napi_ok) {
      report_uncaught(env, status_error(status, CALL_FAILED));
      return;
    }
  }
  napi_value undefined = nullptr;
  napi_value ignored = nullptr;
  napi_status status = api.napi_get_undefined(env, &undefined);
  // The callback receives one argument, the array itself: values a and b arrive as callback([a,
  // b]). An exception it throws comes back as a failed status and is reported below.
  if (status == napi_ok)
    status = api.napi_call_function(env, undefined, function, 1, &array, &ignored);
  if (status != napi_ok) report_uncaught(env, status_error(status, CALL_FAILED));
}

void release_callback_tsfn(CallbackState& state, napi_threadsafe_function tsfn) {
  // Held across both the test and the release, so the finaliser cannot set the mark between them.
  // Being shared, it lets several releasing threads in together.
  std::shared_lock lock(state.lock);
  if (state.aborted) return;
  if (fn().napi_release_threadsafe_function(tsfn, napi_tsfn_release) != napi_ok) {
    NAPI_FAULT("Threadsafe Function release failed");
  }
}

}  // namespace napi::detail
