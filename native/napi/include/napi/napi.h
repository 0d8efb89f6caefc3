// The binding layer for Node-API: every Node-API call of an addon goes through it.
//   functions.h     the bound function table (fn(), bind_from_host, install_table)
//   status.h        Error, Result, status names, the status and throwing rules
//   fault.h         NAPI_FAULT, NAPI_FAULT_FMT, NAPI_ASSERT, NAPI_ASSERT_EQ
//   poison_mutex.h  PoisonMutex, PoisonGuard
//   registry.h      load-time records and register_module
//   convert.h       get_cb_info, from_js, to_js, RecordBuilder, get_property
//   wrap.h          wrap/unwrap of class instances, holds on `this`
//   promise.h       spawn_promise
//   runtime.h       the task runtime that runs promise bodies
//   callback.h      ThreadsafeCallback
#pragma once

#include "napi/callback.h"
#include "napi/convert.h"
#include "napi/fault.h"
#include "napi/functions.h"
#include "napi/poison_mutex.h"
#include "napi/promise.h"
#include "napi/registry.h"
#include "napi/runtime.h"
#include "napi/status.h"
#include "napi/wrap.h"
