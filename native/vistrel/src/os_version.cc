/*
 * Formats and compares macOS versions, and turns the running version into the support flags and
 * message that the JavaScript surface reports.
 */
#include "os_version.h"

#include <tuple>

namespace vistrel {

std::string version_text(const MacosVersion& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor);
  if (version.patch != 0) text += "." + std::to_string(version.patch);
  return text;
}

bool is_at_least(const MacosVersion& running, const MacosVersion& wanted) {
  // Tuples compare field by field and the first difference decides: 13.0.0 passes against 12.3.0
  // because 13 > 12 settles it before the minors are looked at, while 12.2.9 fails on 2 < 3.
  return std::tie(running.major, running.minor, running.patch) >=
         std::tie(wanted.major, wanted.minor, wanted.patch);
}

OsSupport classify_support(const std::optional<MacosVersion>& running) {
  const std::string minimum = version_text(MINIMUM_MACOS_VERSION);
  if (!running) {
    return {
        "vistrel could not detect the running macOS version. Native screen capture "
        "unavailable.",
        false, false};
  }
  const std::string detected = version_text(*running);
  if (is_at_least(*running, MINIMUM_MACOS_VERSION)) {
    return {"vistrel supported on macOS " + detected + " (ScreenCaptureKit, requires macOS " +
                minimum + "+).",
            true, true};
  }
  return {"vistrel requires macOS " + minimum + "+ (ScreenCaptureKit). This Mac is running macOS " +
              detected +
              ". Native cursor-hidden screen capture unavailable; fall back to getDisplayMedia.",
          false, false};
}

}  // namespace vistrel
