#include "napi/promise.h"

#include <memory>
#include <mutex>

#include "internal.h"
#include "napi/fault.h"
#include "napi/functions.h"
#include "napi/runtime.h"

namespace napi::detail {
namespace {

constexpr const char* PROMISE_RESOURCE_NAME = "napi_promise";
constexpr const char* PANIC_MESSAGE = "Panic in async function";

// What the worker shares with the host's finaliser of the thread-safe function: once the host
// has finalised it (environment torn down) the worker must not call it.
struct Channel {
  std::mutex lock;
  bool finalized = false;  // guarded by lock
  napi_threadsafe_function tsfn = nullptr;
};

// Owned by the thread-safe function (its context); lives on the JavaScript thread.
struct PromiseContext {
  napi_deferred deferred = nullptr;
  UniqueFunction<void(napi_env)> release;
  std::shared_ptr<Channel> channel;
};

void deliver(Channel& channel, Settle settle) {
  auto data = std::make_unique<Settle>(std::move(settle));
  std::lock_guard lock(channel.lock);
  if (channel.finalized) return;
  // Blocking mode never waits here: the queue is unbounded.
  if (fn().napi_call_threadsafe_function(channel.tsfn, data.get(), napi_tsfn_blocking) == napi_ok) {
    data.release();
  }
}

void finalize_context(napi_env, void* data, void*) {
  auto* context = static_cast<PromiseContext*>(data);
  {
    std::lock_guard lock(context->channel->lock);
    context->channel->finalized = true;
  }
  delete context;
}

// The rejection value: a pending exception wins over the error, as in the throwing rule.
napi_value rejection(napi_env env, const Error& error) {
  if (auto value = pending_or_error(env, error)) return *value;
  napi_value undefined = nullptr;
  fn().napi_get_undefined(env, &undefined);
  return undefined;
}

void settle_on_js_thread(napi_env env, napi_value, void* context_data, void* data) {
  std::unique_ptr<Settle> settle(static_cast<Settle*>(data));
  auto* context = static_cast<PromiseContext*>(context_data);
  if (env == nullptr || settle == nullptr) return;
  const auto& api = fn();
  Result<napi_value> value = (*settle)(env);
  api.napi_release_threadsafe_function(context->channel->tsfn, napi_tsfn_release);
  if (value) {
    api.napi_resolve_deferred(env, context->deferred, *value);
  } else {
    api.napi_reject_deferred(env, context->deferred, rejection(env, value.error()));
  }
  if (auto release = std::exchange(context->release, {})) release(env);
}

napi_value fail(napi_env env, UniqueFunction<void(napi_env)>& release, Error error) {
  if (release) std::exchange(release, {})(env);
  throw_error(env, error);
  return nullptr;
}

// As fail, once the deferred exists: it is rejected with the value that is thrown, since the host
// keeps a deferred that is never concluded alive for ever.
napi_value fail_concluding(napi_env env, napi_deferred deferred,
                           UniqueFunction<void(napi_env)>& release, Error error) {
  if (release) std::exchange(release, {})(env);
  const auto& api = fn();
  Result<napi_value> value = pending_or_error(env, error);
  napi_value undefined = nullptr;
  api.napi_get_undefined(env, &undefined);
  api.napi_reject_deferred(env, deferred, value ? *value : undefined);
  if (value) api.napi_throw(env, *value);
  return nullptr;
}

}  // namespace

napi_value spawn_settle(napi_env env, UniqueFunction<Settle()> body,
                        UniqueFunction<void(napi_env)> release) {
  const auto& api = fn();
  napi_value promise = nullptr;
  napi_deferred deferred = nullptr;
  if (napi_status status = api.napi_create_promise(env, &deferred, &promise); status != napi_ok) {
    return fail(env, release, status_error(status, "Failed to create promise"));
  }
  napi_value name = nullptr;
  if (napi_status status =
          api.napi_create_string_utf8(env, PROMISE_RESOURCE_NAME, NAPI_AUTO_LENGTH, &name);
      status != napi_ok) {
    return fail_concluding(env, deferred, release,
                           status_error(status, "Failed to create async resource name of promise"));
  }
  auto channel = std::make_shared<Channel>();
  auto* context = new PromiseContext{deferred, std::move(release), channel};
  if (napi_status status = api.napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1,
                                                               context, finalize_context, context,
                                                               settle_on_js_thread, &channel->tsfn);
      status != napi_ok) {
    auto owned = std::unique_ptr<PromiseContext>(context);
    return fail_concluding(env, deferred, owned->release,
                           status_error(status, "Failed to create threadsafe function of promise"));
  }

  runtime::Job job{
      .run = [body = std::move(body), channel]() mutable { deliver(*channel, body()); },
      .on_fault =
          [channel](const Fault& fault) {
            Error error{napi_generic_failure, fault.fixed ? fault.message : PANIC_MESSAGE};
            deliver(*channel,
                    [error](napi_env) -> Result<napi_value> { return std::unexpected(error); });
          },
  };
  if (!runtime::submit(std::move(job))) {
    // The context is finalised with the thread-safe function; the release step runs now.
    auto release_now = std::exchange(context->release, {});
    api.napi_release_threadsafe_function(channel->tsfn, napi_tsfn_release);
    return fail_concluding(
        env, deferred, release_now,
        Error{napi_generic_failure, "Failed to spawn promise body: task runtime stopped"});
  }
  return promise;
}

}  // namespace napi::detail
