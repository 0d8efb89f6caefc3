/*
 * Copies the capability record field by field into a JavaScript object through a builder; the
 * order of the chained calls sets the key order, and the result of build() goes straight to the
 * caller.
 */
#include "capability_js.h"

#include "napi/convert.h"

namespace kestav_brontal {

napi::Result<napi_value> capability_to_js(napi_env env, BrontalCapability capability) {
  napi::RecordBuilder record(env);
  record.required("available", capability.available)
      .required("backend", capability.backend)
      .required("compiled", capability.compiled)
      .required("runtime", capability.runtime)
      .required("codecs", capability.codecs)
      .required("zeroCopy", capability.zero_copy)
      .required("nativeInputs", capability.native_inputs)
      .optional("reason", capability.reason)
      .optional("detail", capability.detail);
  return record.build();
}

}  // namespace kestav_brontal
