#include "napi/wrap.h"

#include "napi/fault.h"

namespace napi {
namespace {

uint64_t fnv1a(std::string_view text, uint64_t basis) {
  uint64_t hash = basis;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

napi_type_tag detail::tag_for(const char* type_name) {
  // Two independent hashes of the mangled type name: stable, and distinct per native type.
  return napi_type_tag{fnv1a(type_name, 0xcbf29ce484222325ULL),
                       fnv1a(type_name, 0x6c62272e07bb0142ULL)};
}

Result<void> detail::wrap_native(napi_env env, napi_value this_arg, void* native,
                                 napi_finalize finalize, const napi_type_tag& tag,
                                 std::string_view failure_text) {
  const auto& api = fn();
  if (napi_status status = api.napi_wrap(env, this_arg, native, finalize, nullptr, nullptr);
      status != napi_ok) {
    finalize(env, native, nullptr);
    return std::unexpected(status_error(status, std::string(failure_text)));
  }
  if (napi_status status = api.napi_type_tag_object(env, this_arg, &tag); status != napi_ok) {
    void* unwrapped = nullptr;
    // Without the tag no method would accept the object; take the native object back so it
    // does not wait for the collector.
    if (api.napi_remove_wrap(env, this_arg, &unwrapped) == napi_ok) finalize(env, native, nullptr);
    return std::unexpected(status_error(status, std::string(failure_text)));
  }
  return {};
}

Result<void*> detail::unwrap_native(napi_env env, napi_value this_arg, const napi_type_tag& tag,
                                    std::string_view failure_text) {
  const auto& api = fn();
  // napi_unwrap first: it answers InvalidArg for anything that is not an object carrying a wrap,
  // without the exception that the tag check would leave for a non-object.
  void* native = nullptr;
  if (napi_status status = api.napi_unwrap(env, this_arg, &native); status != napi_ok) {
    return std::unexpected(status_error(status, std::string(failure_text)));
  }
  bool tagged = false;
  if (napi_status status = api.napi_check_object_type_tag(env, this_arg, &tag, &tagged);
      status != napi_ok) {
    return std::unexpected(status_error(status, std::string(failure_text)));
  }
  if (!tagged) return std::unexpected(Error{napi_invalid_arg, std::string(failure_text)});
  return native;
}

Result<void> require_new_target(napi_env env, napi_callback_info info,
                                std::string_view class_name) {
  napi_value new_target = nullptr;
  if (napi_status status = fn().napi_get_new_target(env, info, &new_target); status != napi_ok) {
    return std::unexpected(status_error(status, "Failed to read the new target of a constructor"));
  }
  if (new_target == nullptr) {
    return std::unexpected(Error{napi_invalid_arg, "Class constructor " + std::string(class_name) +
                                                       " cannot be invoked without 'new'"});
  }
  return {};
}

Result<napi_ref> take_hold(napi_env env, napi_value this_arg) {
  if (this_arg == nullptr)
    return std::unexpected(Error{napi_invalid_arg, "referenced ptr is null"});
  napi_ref hold = nullptr;
  if (napi_status status = fn().napi_create_reference(env, this_arg, 1, &hold); status != napi_ok) {
    return std::unexpected(status_error(status, "failed to create napi ref"));
  }
  return hold;
}

void release_hold(napi_env env, napi_ref hold) {
  const auto& api = fn();
  uint32_t count = 0;
  if (api.napi_reference_unref(env, hold, &count) != napi_ok)
    NAPI_FAULT("failed to delete napi ref");
  if (api.napi_delete_reference(env, hold) != napi_ok) NAPI_FAULT("failed to delete napi ref");
}

}  // namespace napi
