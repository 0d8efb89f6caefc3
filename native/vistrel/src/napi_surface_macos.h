// The module's JavaScript surface: what is recorded at load time, the module entry, the three
// exported functions and the entry points of the ScreenCapture class.
#pragma once

#include <node_api.h>

#include "napi/status.h"

namespace vistrel {

// Creation callbacks of the three exports.
napi::Result<napi_value> register_list_sources(napi_env env);
napi::Result<napi_value> register_get_backend_info(napi_env env);
napi::Result<napi_value> register_get_backend_availability(napi_env env);

}  // namespace vistrel

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports);
