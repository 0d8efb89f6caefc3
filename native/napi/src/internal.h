// Shared between the layer's own sources only.
#pragma once

#include <node_api.h>

#include "napi/status.h"

namespace napi::detail {

// The value that stands for `error` in JavaScript: an exception already pending is taken (and
// cleared) instead, so the first error of a call wins; otherwise make_js_error(error).
Result<napi_value> pending_or_error(napi_env env, const Error& error);

// Set by a runtime worker around each promise body; faults read it.
void set_in_promise_body(bool inside);

}  // namespace napi::detail
