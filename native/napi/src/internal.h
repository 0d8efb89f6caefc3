// Shared between the layer's own sources only.
#pragma once

namespace napi::detail {

// Set by a runtime worker around each promise body; faults read it.
void set_in_promise_body(bool inside);

}  // namespace napi::detail
