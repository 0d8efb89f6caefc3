// The BrontalCapability record as JavaScript sees it.
#pragma once

#include <node_api.h>

#include "capability.h"
#include "napi/status.h"

namespace kestav_brontal {

// A plain object: the seven required keys defined together in record order, then `reason`
// and `detail` by name when present. Consumes the record.
napi::Result<napi_value> capability_to_js(napi_env env, BrontalCapability capability);

}  // namespace kestav_brontal
