// What the machine's VideoToolbox offers for hardware H.264 and HEVC encoding.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "probe_macos_videotoolbox_runtime.h"

namespace kestav_brontal {

// In the order of the keys on the JavaScript object.
struct BrontalCapability {
  bool available;
  std::string backend;
  bool compiled;
  bool runtime;
  std::vector<std::string> codecs;
  bool zero_copy;
  std::vector<std::string> native_inputs;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
};

// Probes H.264, then HEVC, afresh on every call; a refused codec is data, never an error.
BrontalCapability brontal_capability();

// Why one probe passed or failed, e.g. "create status kVTCouldNotFindVideoEncoderErr (-12908)".
std::string videotoolbox_codec_detail(const CodecProbe& probe);

}  // namespace kestav_brontal
