#include "encoder_handoff.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vistrel
