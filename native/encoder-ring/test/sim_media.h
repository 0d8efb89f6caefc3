// Helpers over the simulated media frameworks for the tests and benchmarks of the encoder
// hand-off: owning holders of pixel buffers and surfaces, frames with the simulation's test
// pattern, failure injection and the live counts of what the hand-off makes.
#pragma once

#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>
#include <macos_sim/control.h>
#include <macos_sim/media.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace kestav_encoder_ring::sim_media {

struct PixelBufferReleaser {
  void operator()(CVPixelBufferRef buffer) const { CVPixelBufferRelease(buffer); }
};
using PixelBuffer = std::unique_ptr<std::remove_pointer_t<CVPixelBufferRef>, PixelBufferReleaser>;

struct SurfaceReleaser {
  void operator()(IOSurfaceRef surface) const { CFRelease(surface); }
};
using Surface = std::unique_ptr<std::remove_pointer_t<IOSurfaceRef>, SurfaceReleaser>;

// A frame holding the simulation's test pattern.
inline PixelBuffer make_frame(OSType format, uint32_t width, uint32_t height, uint32_t phase = 0) {
  macos_sim::PixelBufferSpec spec;
  spec.format = format;
  spec.width = width;
  spec.height = height;
  spec.pattern_phase = phase;
  return PixelBuffer(macos_sim::make_pixel_buffer(spec));
}

// Injects platform failures; fields left unset keep their current setting.
template <class Set>
void inject(Set&& set) {
  macos_sim::MediaFailures failures;
  set(failures);
  macos_sim::inject_failures(failures);
}

// Live surfaces, pixel buffers and pixel-transfer sessions, in that order.
inline std::vector<int64_t> media_counts() {
  return {macos_sim::live_count("IOSurface"), macos_sim::live_count("CVPixelBuffer"),
          macos_sim::live_count("VTPixelTransferSession")};
}

}  // namespace kestav_encoder_ring::sim_media
