// What listSources offers: every display, and every window that is on screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vistrel {

struct VistrelSource {
  std::string kind;  // "screen" or "window"
  std::string id;
  std::string name;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<int32_t> target_pid;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A frame dimension in whole pixels: NaN and non-positive give 0, the fraction is dropped, and
// anything beyond u32 saturates.
uint32_t frame_dimension(double value);

// Fetches the shareable content (waiting up to 30 s); a failed fetch lists nothing.
std::vector<VistrelSource> list_sources();

}  // namespace vistrel
