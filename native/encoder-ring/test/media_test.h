// The fixture of the encoder hand-off tests over the simulated media frameworks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim_media.h"

// Exported by the simulation as by Apple's runtime; no header declares them.
extern "C" {
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* pool);
}

namespace kestav_encoder_ring::sim_media {

// Resets the simulated machine before each test and checks after it that every surface, pixel
// buffer and pixel-transfer session the test made is gone again. Each test runs inside an
// autorelease pool, as a Mac thread that calls VideoToolbox must.
class MediaTest : public testing::Test {
 protected:
  void SetUp() override {
    macos_sim::reset();
    macos_sim::media_reset();
    baseline_ = media_counts();
    pool_ = objc_autoreleasePoolPush();
  }
  void TearDown() override {
    objc_autoreleasePoolPop(pool_);
    macos_sim::media_reset();
    EXPECT_EQ(media_counts(), baseline_) << "IOSurface, CVPixelBuffer, VTPixelTransferSession";
  }

  std::vector<int64_t> baseline_;  // media_counts() when the test began
  void* pool_ = nullptr;
};

}  // namespace kestav_encoder_ring::sim_media
