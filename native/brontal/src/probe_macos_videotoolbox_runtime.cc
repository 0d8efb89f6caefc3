#include "probe_macos_videotoolbox_runtime.h"

#include <VideoToolbox/VideoToolbox.h>

#include "autorelease_pool.h"
#include "cf_owned.h"

namespace kestav_brontal {
namespace {

// VideoToolbox keeps and reads the encoder specification as a dictionary of CF objects, so it
// is made with the CF type callbacks even though its key and value are process constants.
CfOwned<CFDictionaryRef> make_hardware_only_specification() {
  const void* keys[] = {kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder};
  const void* values[] = {kCFBooleanTrue};
  return CfOwned<CFDictionaryRef>(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                     &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
}

}  // namespace

CodecProbe probe_codec(CMVideoCodecType codec_type) {
  AutoreleasePool pool;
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
