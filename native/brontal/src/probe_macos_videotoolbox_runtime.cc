#include "probe_macos_videotoolbox_runtime.h"

#include <VideoToolbox/VideoToolbox.h>

#include "cf_owned.h"

namespace kestav_brontal {
namespace {

// The encoder specification is built from constants that live as long as the process, so
// the dictionary needs no key or value callbacks.
CfOwned<CFDictionaryRef> make_hardware_only_specification() {
  const void* keys[] = {kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder};
  const void* values[] = {kCFBooleanTrue};
  return CfOwned<CFDictionaryRef>(
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, nullptr, nullptr));
}

}  // namespace

CodecProbe probe_codec(CMVideoCodecType codec_type) {
  CodecProbe probe{.ran = true, .create_status = noErr, .prepare_status = std::nullopt};
  CfOwned<CFDictionaryRef> specification = make_hardware_only_specification();
  if (!specification) {
    // Creating a session without that encoder specification could hand back a software encoder
    // and report it as hardware, so the codec fails as if VideoToolbox had run out of memory.
    probe.create_status = kVTAllocationFailedErr;
    return probe;
  }

  CfOwned<VTCompressionSessionRef> session;
  probe.create_status = VTCompressionSessionCreate(
      kCFAllocatorDefault, PROBE_WIDTH, PROBE_HEIGHT, codec_type, specification.get(), nullptr,
      nullptr, nullptr, nullptr, session.initialize_into());
  specification.reset();

  if (probe.create_status == noErr && session) {
    probe.prepare_status = VTCompressionSessionPrepareToEncodeFrames(session.get());
    VTCompressionSessionInvalidate(session.get());
  }
  return probe;
}

}  // namespace kestav_brontal
