// Native objects behind JavaScript class instances, and holds on `this` for promise calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include <node_api.h>

#include "napi/functions.h"
#include "napi/status.h"

namespace napi {

namespace detail {
napi_type_tag tag_for(const char* type_name);
Result<void> wrap_native(napi_env env, napi_value this_arg, void* native, napi_finalize finalize,
                         const napi_type_tag& tag, std::string_view failure_text);
Result<void*> unwrap_native(napi_env env, napi_value this_arg, const napi_type_tag& tag,
                            std::string_view failure_text);
}  // namespace detail

// The type tag of objects made by the constructor of the class that wraps T.
template <class T>
const napi_type_tag& type_tag() {
  static const napi_type_tag TAG = detail::tag_for(typeid(T).name());
  return TAG;
}

// Wraps `native` into `this` (napi_wrap with a finaliser that deletes it on the JavaScript
// thread, then napi_type_tag_object). On failure nothing stays wrapped, `native` is destroyed and
// the error carries `failure_text` with the failed call's status.
template <class T>
Result<void> wrap(napi_env env, napi_value this_arg, std::unique_ptr<T> native,
                  std::string_view failure_text) {
  napi_finalize finalize = [](napi_env, void* data, void*) { delete static_cast<T*>(data); };
  T* raw = native.release();
  return detail::wrap_native(env, this_arg, raw, finalize, type_tag<T>(), failure_text);
}

// The native object behind `this`. Failure: `failure_text` with napi_unwrap's status under the
// status rule, or InvalidArg when the object was not made by T's class.
template <class T>
Result<T*> unwrap(napi_env env, napi_value this_arg, std::string_view failure_text) {
  auto native = detail::unwrap_native(env, this_arg, type_tag<T>(), failure_text);
  if (!native) return std::unexpected(std::move(native.error()));
  return static_cast<T*>(*native);
}

// The first step of a class constructor: a call without `new` (no new target, as in `Class()`,
// `Class.call(object)` or `Reflect.apply(Class, ...)`) is InvalidArg "Class constructor <name>
// cannot be invoked without 'new'", and the constructor must then wrap nothing: its `this` is
// whatever the caller chose. A failing napi_get_new_target is an error under the status rule.
Result<void> require_new_target(napi_env env, napi_callback_info info, std::string_view class_name);

// Takes the hold on `this` of a promise call: napi_create_reference with count 1.
// No `this` at all: InvalidArg "referenced ptr is null"; a refused reference:
// "failed to create napi ref" under the status rule.
Result<napi_ref> take_hold(napi_env env, napi_value this_arg);

// The release step of a hold: napi_reference_unref, then napi_delete_reference. A non-zero
// status from either is the fault "failed to delete napi ref".
void release_hold(napi_env env, napi_ref hold);

}  // namespace napi
