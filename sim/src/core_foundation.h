// Core Foundation's questions that other simulated frameworks ask of its objects.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

namespace macos_sim {

// Whether the dictionary was made with kCFTypeDictionaryKeyCallBacks and
// kCFTypeDictionaryValueCallBacks (it retains its entries and compares keys by content).
bool has_cf_type_callbacks(CFDictionaryRef dictionary);

}  // namespace macos_sim
