// CoreGraphics' display calls, and the window-server connection the first of them opens.
//
// The connection belongs to the process, as on a Mac: reset() leaves it alone.
#include "core_graphics.h"

#include <CoreGraphics/CoreGraphics.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "scenario.h"

namespace macos_sim {
namespace {

std::atomic<bool> g_connected{false};

void connect_window_server() {
  g_connected.store(true);
}

}  // namespace

void require_window_server_connection() {
  if (g_connected.load()) return;
  std::fprintf(stderr, "Assertion failed: (did_initialize), function CGS_REQUIRE_INIT.\n");
  std::abort();
}

}  // namespace macos_sim

extern "C" CGDirectDisplayID CGMainDisplayID(void) {
  macos_sim::connect_window_server();
  const auto displays = macos_sim::scenario().displays;
  return displays.empty() ? 0 : displays.front().id;  // 0 is kCGNullDirectDisplay
}
