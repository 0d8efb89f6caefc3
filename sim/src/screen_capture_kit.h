// ScreenCaptureKit's registry of streams, shared with the control interface.
#pragma once

namespace macos_sim {

// Forgets the listed streams (live ones stay reachable for delivery).
void forget_streams();

}  // namespace macos_sim
