// Reaching the payload of a simulated media object through its C reference.
#pragma once

#include <objc/runtime.h>

#include "object.h"

namespace macos_sim {

// The payload of `object` when it is an instance of exactly `cls`; null otherwise, so that a
// wrong reference handed to a platform call answers like a bad argument instead of crashing.
template <class T>
T* payload_if(const void* object, Class cls) {
  if (object == nullptr) return nullptr;
  if (object_getClass(reinterpret_cast<id>(const_cast<void*>(object))) != cls) return nullptr;
  return &payload<T>(object);
}

}  // namespace macos_sim
