// The process's connection to the window server, which CoreGraphics opens on its first display
// call and keeps until the process ends.
#pragma once

namespace macos_sim {

// Ends the process as CoreGraphics' own assertion does when no display call has opened the
// connection yet: ScreenCaptureKit asks CoreGraphics for displays while it builds a window
// filter, and CoreGraphics refuses to initialise itself from there.
void require_window_server_connection();

}  // namespace macos_sim
