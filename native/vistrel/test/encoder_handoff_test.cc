#include "encoder_handoff.h"

#include <gtest/gtest.h>
#include <macos_sim/control.h>
#include <macos_sim/media.h>

#include <optional>
#include <shared_mutex>

#include "capture.h"
#include "encoder_attach.h"

namespace vistrel {
namespace {

using kestav_encoder_ring::EncoderFrameRate;

TEST(AttachEncoder, FrameRateFromFps) {
  const struct {
    std::optional<uint32_t> fps;
    EncoderFrameRate frame_rate;
  } cases[] = {
      {std::nullopt, {30, 1}},
      {0, {1, 1}},
      {60, {60, 1}},
      {500, {240, 1}},
  };
  ScreenCapture capture = ScreenCapture::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps.value_or(-1));
    ASSERT_TRUE(capture.attach_encoder(1280, 720, c.fps).has_value());
    std::shared_lock lock(capture.inner->encoder_attachment.lock);
    EXPECT_EQ(capture.inner->encoder_attachment.value->frame_rate(), c.frame_rate);
  }
  EXPECT_TRUE(capture.inner->encoder_attached);
  capture.detach_encoder();
  EXPECT_FALSE(capture.inner->encoder_attached);
}

// The zero-copy test only asks whether the frame's pixels can be reached: it locks them for
// reading, so the surface's seed, which tells its readers the pixels changed, stays as it is.
TEST(SubmitEncoderRingFrame, ZeroCopyFrameLeavesItsSurfaceSeed) {
  macos_sim::reset();
  ScreenCapture capture = ScreenCapture::create();
  ASSERT_TRUE(capture.attach_encoder(64, 32, std::nullopt).has_value());
  CVPixelBufferRef frame = macos_sim::make_pixel_buffer({.width = 64, .height = 32});
  ASSERT_NE(frame, nullptr);
  IOSurfaceRef surface = CVPixelBufferGetIOSurface(frame);
  const uint32_t seed = IOSurfaceGetSeed(surface);

  submit_encoder_ring_frame(*capture.inner, frame, 0);
  EXPECT_EQ(IOSurfaceGetUseCount(surface), 1);  // queued without a copy
  EXPECT_EQ(IOSurfaceGetSeed(surface), seed);
  EXPECT_EQ(macos_sim::surface_lock_depth(surface), 0u);

  capture.detach_encoder();
  EXPECT_EQ(IOSurfaceGetUseCount(surface), 0);
  CVPixelBufferRelease(frame);
}

}  // namespace
}  // namespace vistrel
