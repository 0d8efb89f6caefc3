// The macOS version gate: native capture needs ScreenCaptureKit, macOS 12.3 or later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vistrel {

struct MacosVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

inline constexpr MacosVersion MINIMUM_MACOS_VERSION{12, 3, 0};

struct OsSupport {
  std::string message;
  bool supported = false;
  bool sck_available = false;
};

// "12.3", "14.2.1", "13.0": the patch only when it is not 0.
std::string version_text(const MacosVersion& version);

OsSupport classify_support(const std::optional<MacosVersion>& running);

}  // namespace vistrel
