// ScreenCaptureKit's registry of streams, shared with the control interface.
#pragma once

#include <cstdint>
#include <memory>

#include "surface_pool.h"

namespace macos_sim {

// The surface pool of the live stream with that id (queueDepth surfaces, 3 when the
// configuration set no depth); null when no live stream has that id.
std::shared_ptr<SurfacePool> stream_surfaces(int64_t stream_id);

// Forgets the listed streams (live ones stay reachable for delivery).
void forget_streams();

}  // namespace macos_sim
