// CoreGraphics' display calls, the window-server connection the first of them opens, and the
// screen-recording permission preflight.
//
// The connection belongs to the process, as on a Mac: reset() leaves it alone.
#include "core_graphics.h"

#include <CoreGraphics/CoreGraphics.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "object.h"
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

// Not in CoreGraphics before 11.0, although the SDK declares it for 10.15: a caller built for an
// older deployment target reaches it through a weak import that is null there, and crashes.
extern "C" bool CGPreflightScreenCaptureAccess(void) {
  const macos_sim::Scenario machine = macos_sim::scenario();
  if (machine.version.majorVersion < 11) {
    const std::string what = "CGPreflightScreenCaptureAccess called on macOS " +
                             std::to_string(machine.version.majorVersion) + "." +
                             std::to_string(machine.version.minorVersion) + "." +
                             std::to_string(machine.version.patchVersion) +
                             ", whose CoreGraphics lacks it (macOS 11.0 or later): the call jumps "
                             "to its null weak import";
    macos_sim::fault(what.c_str());
  }
  return machine.screen_permission;
}
