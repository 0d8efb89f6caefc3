// A JavaScript callback that any thread can call: one thread-safe function, non-blocking calls,
// one array argument.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <utility>

#include <node_api.h>

#include "napi/fault.h"
#include "napi/functions.h"
#include "napi/status.h"

namespace napi {

inline constexpr std::size_t MAX_CALLBACK_ARGS = 8;

// The elements of a callback's argument array, held inline so that building them allocates
// nothing of its own.
class CallbackArgs {
 public:
  CallbackArgs() = default;
  // `count` empty elements, to be set by index.
  explicit CallbackArgs(std::size_t count) : size_(count) {
    NAPI_ASSERT(count <= MAX_CALLBACK_ARGS);
  }
  CallbackArgs(std::initializer_list<napi_value> values) {
    for (napi_value value : values) push_back(value);
  }

  void push_back(napi_value value) {
    NAPI_ASSERT(size_ < MAX_CALLBACK_ARGS);
    values_[size_++] = value;
  }
  std::size_t size() const { return size_; }
  napi_value& operator[](std::size_t index) { return values_[index]; }
  napi_value operator[](std::size_t index) const { return values_[index]; }

 private:
  std::array<napi_value, MAX_CALLBACK_ARGS> values_{};
  std::size_t size_ = 0;
};

// A message that is itself a handle to storage its sender owns (a preallocated slot): it crosses
// the host's queue as the one pointer into_raw gives, and from_raw takes it back exactly once.
// Other messages are boxed on the heap for the crossing.
template <class Msg>
concept RawMessage = requires(Msg message, void* raw) {
  { std::move(message).into_raw() } -> std::same_as<void*>;
  { Msg::from_raw(raw) } -> std::same_as<Msg>;
};

namespace detail {
template <class Msg>
void* message_into_raw(Msg&& message) {
  if constexpr (RawMessage<Msg>) {
    return std::move(message).into_raw();
  } else {
    return new Msg(std::move(message));
  }
}

template <class Msg>
Msg message_from_raw(void* raw) {
  if constexpr (RawMessage<Msg>) {
    return Msg::from_raw(raw);
  } else {
    const std::unique_ptr<Msg> boxed(static_cast<Msg*>(raw));
    return std::move(*boxed);
  }
}

// Shared by a handle and the host's finaliser of its thread-safe function.
struct CallbackState {
  std::shared_mutex lock;
  bool aborted = false;  // guarded by lock; set when the host finalised the function
};

struct CallbackContext {
  std::shared_ptr<CallbackState> state;
  void* builder;  // the message type's argument builder, cast back by its call-JS function
};

Result<napi_threadsafe_function> create_callback_tsfn(napi_env env, napi_value function,
                                                      std::size_t queue_size,
                                                      napi_threadsafe_function_call_js call_js,
                                                      CallbackContext* context);
// Calls `function` with `this` undefined and one array of `args`; every failure, a thrown
// exception included, goes to napi_fatal_exception.
void invoke_callback(napi_env env, napi_value function, Result<CallbackArgs> args);
void release_callback_tsfn(CallbackState& state, napi_threadsafe_function tsfn);
}  // namespace detail

// Owns one thread-safe function for messages of type Msg. Created on the JavaScript thread;
// call() from any thread. Hold it in a shared_ptr: when the last owner goes, the function is
// released (unless the host has finalised it already); a refused release is a fault.
// The function is never unreferenced, so it keeps the event loop alive while it is held.
template <class Msg>
class ThreadsafeCallback {
 public:
  // Turns a message into the callback's argument array, on the JavaScript thread.
  using Builder = Result<CallbackArgs> (*)(napi_env env, Msg& message);

  // A thread-safe function over `function` (the host refuses a non-function) with no async
  // resource, the layer's async-resource name, `queue_size` slots and one thread. Errors name
  // the failed step, with the host's status under the status rule.
  static Result<ThreadsafeCallback> create(napi_env env, napi_value function,
                                           std::size_t queue_size, Builder builder) {
    auto* context = new detail::CallbackContext{std::make_shared<detail::CallbackState>(),
                                                reinterpret_cast<void*>(builder)};
    auto state = context->state;
    auto tsfn = detail::create_callback_tsfn(env, function, queue_size, &call_js, context);
    if (!tsfn) return std::unexpected(std::move(tsfn.error()));
    return ThreadsafeCallback(std::move(state), *tsfn);
  }

  ThreadsafeCallback(ThreadsafeCallback&& other) noexcept
      : state_(std::move(other.state_)), tsfn_(std::exchange(other.tsfn_, nullptr)) {}
  ThreadsafeCallback& operator=(ThreadsafeCallback&&) = delete;
  ThreadsafeCallback(const ThreadsafeCallback&) = delete;
  ThreadsafeCallback& operator=(const ThreadsafeCallback&) = delete;
  ~ThreadsafeCallback() {
    if (state_) detail::release_callback_tsfn(*state_, tsfn_);
  }

  // Queues `message` without blocking. Aborted function: the message is destroyed and the answer
  // is napi_closing. Otherwise napi_call_threadsafe_function's status (above 22 counted as
  // STATUS_UNKNOWN); a refused message (queue full, closing) is destroyed.
  napi_status call(Msg message) const {
    // The read lock keeps the host's finaliser from freeing the function during the call.
    std::shared_lock lock(state_->lock);
    if (state_->aborted) return napi_closing;
    void* data = detail::message_into_raw(std::move(message));
    napi_status status = fn().napi_call_threadsafe_function(tsfn_, data, napi_tsfn_nonblocking);
    if (status != napi_ok) (void)detail::message_from_raw<Msg>(data);
    return status_rule(status);
  }

  // Set once the host has finalised the function (environment torn down).
  bool aborted() const {
    std::shared_lock lock(state_->lock);
    return state_->aborted;
  }

 private:
  ThreadsafeCallback(std::shared_ptr<detail::CallbackState> state, napi_threadsafe_function tsfn)
      : state_(std::move(state)), tsfn_(tsfn) {}

  static void call_js(napi_env env, napi_value function, void* context, void* data) {
    if (data == nullptr) return;
    // Destroyed on the way out, which also lets a message go when the host has no environment.
    Msg message = detail::message_from_raw<Msg>(data);
    if (env == nullptr || function == nullptr) return;
    auto builder =
        reinterpret_cast<Builder>(static_cast<detail::CallbackContext*>(context)->builder);
    detail::invoke_callback(env, function, builder(env, message));
  }

  std::shared_ptr<detail::CallbackState> state_;
  napi_threadsafe_function tsfn_;
};

}  // namespace napi
