/*
 * Checks how probe_codec behaves when Core Foundation cannot build a dictionary, and that the same
 * call works once it can. The test sets a flag read by the CFDictionaryCreate defined here, probes
 * H.264 under refusal, then clears the flag and probes again, comparing the session requests the
 * simulator recorded.
 */
#include "probe_macos_videotoolbox_runtime.h"

#include <CoreFoundation/CoreFoundation.h>
#include <VideoToolbox/VideoToolbox.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <macos_sim/media.h>

namespace {
bool refuse_dictionaries = false;
}  // namespace

// The test binary's own definition takes the place of the platform's, so a test can make the
// encoder specification impossible to create; otherwise it hands the call on.
extern "C" CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys,
                                              const void** values, CFIndex num_values,
                                              const CFDictionaryKeyCallBacks* key_callbacks,
                                              const CFDictionaryValueCallBacks* value_callbacks) {
  if (refuse_dictionaries) return nullptr;
  // RTLD_NEXT looks past this definition, so the forwarded call cannot come back here and recurse;
  // the static keeps the lookup to the first forwarded call.
  static const auto platform =
      reinterpret_cast<decltype(&CFDictionaryCreate)>(dlsym(RTLD_NEXT, "CFDictionaryCreate"));
  return platform(allocator, keys, values, num_values, key_callbacks, value_callbacks);
}

namespace kestav_brontal {
namespace {

TEST(ProbeCodec, WithoutItsSpecificationFailsWithoutAskingForAnySession) {
  macos_sim::media_reset();
  refuse_dictionaries = true;
  const CodecProbe refused = probe_codec(kCMVideoCodecType_H264);
  // Cleared before the checks, so nothing after the first probe meets the refusal.
  refuse_dictionaries = false;

  EXPECT_TRUE(refused.ran);
  EXPECT_EQ(refused.create_status, kVTAllocationFailedErr);
  EXPECT_FALSE(refused.prepare_status.has_value());
  EXPECT_TRUE(macos_sim::compression_requests().empty());

  const CodecProbe probed = probe_codec(kCMVideoCodecType_H264);
  EXPECT_EQ(probed.prepare_status, noErr);
  // Fatal on a mismatch, because the next line indexes the first request.
  ASSERT_EQ(macos_sim::compression_requests().size(), 1u);
  EXPECT_EQ(macos_sim::compression_requests()[0].require_hardware, true);
}

}  // namespace
}  // namespace kestav_brontal
