// brontal's JavaScript surface: one export, getBrontalCapability, and the module entry.
#include <node_api.h>

#include <string_view>

#include "capability.h"
#include "capability_js.h"
#include "napi/functions.h"
#include "napi/registry.h"
#include "napi/status.h"

namespace kestav_brontal {
namespace {

constexpr std::string_view GET_BRONTAL_CAPABILITY = "getBrontalCapability";

// Takes no parameters, so the call is never read: `this` and any arguments go unseen.
napi_value get_brontal_capability(napi_env env, napi_callback_info /*info*/) {
  return napi::finish(env, capability_to_js(env, brontal_capability()));
}

napi::Result<napi_value> register_get_brontal_capability(napi_env env) {
  napi_value function = nullptr;
  napi_status status = napi::fn().napi_create_function(env, GET_BRONTAL_CAPABILITY.data(),
                                                       GET_BRONTAL_CAPABILITY.size(),
                                                       get_brontal_capability, nullptr, &function);
  if (status != napi_ok) {
    return std::unexpected(
        napi::status_error(status, "Failed to register function `get_brontal_capability`"));
  }
  return function;
}

const napi::ExportRegistration GET_BRONTAL_CAPABILITY_EXPORT{{
    .js_namespace = std::nullopt,
    .name = std::string(GET_BRONTAL_CAPABILITY),
    .create = register_get_brontal_capability,
}};

}  // namespace
}  // namespace kestav_brontal

// No class, no task runtime and so no clean-up hook: the probe runs on the calling thread.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return napi::register_module(env, exports, {.start_runtime = false, .add_cleanup_hook = false});
}
