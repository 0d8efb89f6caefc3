// One hardware-only VideoToolbox compression session per probed codec.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <cstdint>
#include <optional>

namespace kestav_brontal {

inline constexpr int32_t PROBE_WIDTH = 1280;
inline constexpr int32_t PROBE_HEIGHT = 720;

struct CodecProbe {
  bool ran = false;
  OSStatus create_status = noErr;
  // Present exactly when the creation returned noErr and delivered a session.
  std::optional<OSStatus> prepare_status;

  bool passed() const { return ran && create_status == noErr && prepare_status == noErr; }
};

// Creates, prepares and invalidates a 1280x720 session that must run on a hardware
// encoder; no frame is encoded.
CodecProbe probe_codec(CMVideoCodecType codec_type);

}  // namespace kestav_brontal
