// The media half of the simulation's scenario: injected failures and compression-session
// answers, read by the IOSurface, CoreVideo and VideoToolbox calls.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>

#include <macos_sim/media.h>

namespace macos_sim {

// True when this IOSurfaceCreate is the one chosen to fail (counts the call).
bool surface_create_fails();
kern_return_t injected_surface_lock();
kern_return_t injected_surface_unlock();
OSStatus injected_transfer_session_create();
OSStatus injected_transfer();
CVReturn injected_create_with_iosurface();

struct CompressionAnswer {
  OSStatus create = 0;
  OSStatus prepare = 0;
  bool no_session = false;
};
CompressionAnswer compression_answer(CMVideoCodecType codec);
void record_compression_request(const CompressionRequest& request);

}  // namespace macos_sim
