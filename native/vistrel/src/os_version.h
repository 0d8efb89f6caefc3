// The macOS version gate: native capture needs ScreenCaptureKit, macOS 12.3 or later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel {

struct MacosVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

inline constexpr MacosVersion MINIMUM_MACOS_VERSION{12, 3, 0};

// A version as an availability guard writes it: "10.15", "11.0", "10.11.2".
consteval MacosVersion macos_version_literal(std::string_view text) {
  int64_t parts[3] = {0, 0, 0};
  size_t part = 0;
  bool digit_seen = false;
  for (const char c : text) {
    if (c == '.' && digit_seen && part < 2) {
      ++part;
      digit_seen = false;
    } else if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + (c - '0');
      digit_seen = true;
    } else {
      throw "a macOS version is two or three numbers separated by dots";
    }
  }
  if (part == 0 || !digit_seen) throw "a macOS version is two or three numbers separated by dots";
  return {parts[0], parts[1], parts[2]};
}

bool is_at_least(const MacosVersion& running, const MacosVersion& wanted);

struct OsSupport {
  std::string message;
  bool supported = false;
  bool sck_available = false;
};

// "12.3", "14.2.1", "13.0": the patch only when it is not 0.
std::string version_text(const MacosVersion& version);

OsSupport classify_support(const std::optional<MacosVersion>& running);

}  // namespace vistrel
