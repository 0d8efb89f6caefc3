// VideoToolbox internals: pixel-transfer and compression sessions.
#pragma once

#include <VideoToolbox/VideoToolbox.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace macos_sim {

struct TransferSession {
  std::mutex lock;
  bool invalidated = false;      // guarded by lock
  std::vector<uint8_t> scratch;  // guarded by lock; scaled BGRA kept between transfers
};

struct CompressionSession {
  explicit CompressionSession(CMVideoCodecType codec_type) : codec(codec_type) {}

  const CMVideoCodecType codec;
  std::mutex lock;
  bool invalidated = false;  // guarded by lock
};

}  // namespace macos_sim
