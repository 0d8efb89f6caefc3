// Promise calls: the body runs on the task runtime, the result settles the promise on the
// JavaScript thread through a thread-safe function.
#pragma once

#include <type_traits>
#include <utility>

#include <node_api.h>

#include "napi/status.h"
#include "napi/unique_function.h"

namespace napi {

namespace detail {
// Runs on the JavaScript thread and yields the value to resolve with, or the rejection.
using Settle = UniqueFunction<Result<napi_value>(napi_env)>;
napi_value spawn_settle(napi_env env, UniqueFunction<Settle()> body,
                        UniqueFunction<void(napi_env)> release);
}  // namespace detail

// Makes a promise and runs `body` (() -> Result<T>) on a runtime worker. Its result comes back
// to the JavaScript thread, where `convert` ((napi_env, T&&) -> Result<napi_value>, or
// (napi_env) -> Result<napi_value> for T = void) turns a value into JavaScript; the promise is
// resolved with it, or rejected with an Error whose `code` is the status name and whose message
// is the error's text (a failed conversion rejects too). `release`, when given, runs once after
// the promise is settled. A body that faults rejects with GenericFailure and the fault's fixed
// text, or "Panic in async function" for a formatted one. A body dropped at runtime shutdown
// leaves its promise unsettled.
// Returns the promise. When the promise or its thread-safe function cannot be made, `release`
// runs, the error (naming the failed step) is thrown and nullptr is returned.
template <class T, class Body, class Convert>
napi_value spawn_promise(napi_env env, Body body, Convert convert,
                         UniqueFunction<void(napi_env)> release = {}) {
  auto run = [body = std::move(body), convert = std::move(convert)]() mutable -> detail::Settle {
    Result<T> result = body();
    return [result = std::move(result),
            convert = std::move(convert)](napi_env env) mutable -> Result<napi_value> {
      if (!result) return std::unexpected(std::move(result.error()));
      if constexpr (std::is_void_v<T>) {
        return convert(env);
      } else {
        return convert(env, std::move(*result));
      }
    };
  };
  return detail::spawn_settle(env, std::move(run), std::move(release));
}

}  // namespace napi
