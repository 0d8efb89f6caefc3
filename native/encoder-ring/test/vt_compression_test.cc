// Pixel transfer, pixel buffers over slot surfaces, and the encoder frame rate.
#include "kestav_encoder_ring/vt_compression_macos.h"

#include <gtest/gtest.h>
#include <libyuv.h>
#include <macos_sim/control.h>
#include <macos_sim/media.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestav_encoder_ring/encoder_handoff.h"
#include "kestav_encoder_ring/metal_iosurface_macos.h"
#include "media_test.h"

namespace kestav_encoder_ring {
namespace {

using sim_media::inject;
using sim_media::make_frame;
using sim_media::PixelBuffer;

class PixelTransfer : public sim_media::MediaTest {};

// The denominator is missing because the test fixes it at 1 for each row.
struct FrameRateCase {
  uint32_t fps;
  uint32_t numerator;
};

TEST(EncoderFrameRate, FromFps) {
  // The rows cover both ends of the clamp: 0 is raised to 1 and 241 comes down to 240, while 1 and
  // 240 pass unchanged. UINT32_MAX checks that a huge request is limited too and does not wrap.
  const FrameRateCase cases[] = {{0, 1},     {1, 1},     {30, 30},
                                 {240, 240}, {241, 240}, {UINT32_MAX, 240}};
  for (const FrameRateCase& c : cases) {
    EXPECT_EQ(EncoderFrameRate::from_fps(c.fps), (EncoderFrameRate{c.numerator, 1})) << c.fps;
  }
}

// Each step is made to fail in turn, after the objects it depends on have been made. Session
// creation and transfer share the label "vt-pixel-transfer", so the error kind is what tells them
// apart.
TEST_F(PixelTransfer, FailuresCarryStatusAndLabel) {
  inject([](macos_sim::MediaFailures& f) { f.transfer_session_create = kVTAllocationFailedErr; });
  EXPECT_EQ(
      VtPixelTransfer::create().error(),
      (VtError{VtError::Kind::SessionCreateFailed, kVTAllocationFailedErr, "vt-pixel-transfer"}));
  // An injected failure stays in force until it is overwritten, and inject leaves unset fields
  // alone. Without this explicit zero the next create() would fail as well.
  inject([](macos_sim::MediaFailures& f) { f.transfer_session_create = 0; });

  auto session = VtPixelTransfer::create();
  ASSERT_TRUE(session.has_value());
  auto slot = OwnedIoSurface::create_nv12(64, 32);
  ASSERT_TRUE(slot.has_value());

  inject([](macos_sim::MediaFailures& f) { f.create_with_iosurface = kCVReturnAllocationFailed; });
  EXPECT_EQ(VtPixelTransfer::wrap_iosurface(slot->get(), 64, 32).error(),
            (VtError{VtError::Kind::CallFailed, kCVReturnAllocationFailed, "cv-create-iosurface"}));
  inject([](macos_sim::MediaFailures& f) { f.create_with_iosurface = 0; });

  auto wrapped = VtPixelTransfer::wrap_iosurface(slot->get(), 64, 32);
  ASSERT_TRUE(wrapped.has_value());
  // The holder takes over the wrapped buffer's reference and releases it when the test ends.
  PixelBuffer destination(*wrapped);
  PixelBuffer source = make_frame(kCVPixelFormatType_32BGRA, 64, 32);
  inject([](macos_sim::MediaFailures& f) { f.transfer = kVTPixelTransferNotSupportedErr; });
  EXPECT_EQ(
      session->transfer(source.get(), destination.get()).error(),
      (VtError{VtError::Kind::CallFailed, kVTPixelTransferNotSupportedErr, "vt-pixel-transfer"}));
}

TEST_F(PixelTransfer, WrappedBufferSharesTheSlotSurface) {
  auto slot = OwnedIoSurface::create_nv12(1281, 720);
  ASSERT_TRUE(slot.has_value());
  // A 1 by 1 request passes the zero check, yet the buffer must report 1281 by 720, which shows
  // that its size comes from the surface.
  auto wrapped = VtPixelTransfer::wrap_iosurface(slot->get(), 1, 1);  // size only guards zero
  ASSERT_TRUE(wrapped.has_value());
  PixelBuffer buffer(*wrapped);
  // The same surface pointer means no copy was made, so pixels written to the buffer land in the
  // slot.
  EXPECT_EQ(CVPixelBufferGetIOSurface(buffer.get()), slot->get());
  EXPECT_EQ(CVPixelBufferGetWidth(buffer.get()), 1281u);
  EXPECT_EQ(CVPixelBufferGetHeight(buffer.get()), 720u);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer.get()), NV12_VIDEO_RANGE);
}

// A BGRA frame lands in the slot surface as the NV12 bytes libyuv gives for it.
TEST_F(PixelTransfer, BgraFrameIsConvertedIntoTheSlotSurface) {
  constexpr uint32_t W = 320, H = 180;
  auto session = VtPixelTransfer::create();
  ASSERT_TRUE(session.has_value());
  auto slot = OwnedIoSurface::create_nv12(W, H);
  ASSERT_TRUE(slot.has_value());
  PixelBuffer destination(*VtPixelTransfer::wrap_iosurface(slot->get(), W, H));
  // The same format, size and phase as the source frame give the expected conversion the same
  // input pixels.
  const auto bgra = macos_sim::test_pattern(kCVPixelFormatType_32BGRA, W, H, 7);
  PixelBuffer source = make_frame(kCVPixelFormatType_32BGRA, W, H, 7);
  ASSERT_TRUE(source);

  ASSERT_TRUE(session->transfer(source.get(), destination.get()).has_value());

  // Luma takes 320 * 180 = 57600 bytes. Chroma is 160 by 90 pairs of two bytes, 28800 in all.
  std::vector<uint8_t> y(W * H), uv(W * H / 2);
  // libyuv's ARGB is B, G, R, A in memory, which matches 32BGRA. The chroma stride is W because
  // 160 pairs fill 320 bytes.
  ASSERT_EQ(libyuv::ARGBToNV12(bgra[0].data(), W * 4, y.data(), W, uv.data(), W, W, H), 0);
  EXPECT_EQ(macos_sim::read_surface_plane(slot->get(), 0), y);
  EXPECT_EQ(macos_sim::read_surface_plane(slot->get(), 1), uv);
}

// An NV12 frame of another size is scaled into the slot surface.
TEST_F(PixelTransfer, Nv12FrameOfAnotherSizeIsScaled) {
  constexpr uint32_t SW = 160, SH = 90, W = 320, H = 180;
  auto session = VtPixelTransfer::create();
  ASSERT_TRUE(session.has_value());
  auto slot = OwnedIoSurface::create_nv12(W, H);
  ASSERT_TRUE(slot.has_value());
  PixelBuffer destination(*VtPixelTransfer::wrap_iosurface(slot->get(), W, H));
  const auto nv12 = macos_sim::test_pattern(NV12_VIDEO_RANGE, SW, SH, 3);
  PixelBuffer source = make_frame(NV12_VIDEO_RANGE, SW, SH, 3);
  ASSERT_TRUE(source);

  ASSERT_TRUE(session->transfer(source.get(), destination.get()).has_value());

  std::vector<uint8_t> y(W * H), uv(W * H / 2);
  // The comparison below is byte for byte, so the filter has to be the one the transfer uses.
  libyuv::ScalePlane(nv12[0].data(), SW, SW, SH, y.data(), W, W, H, libyuv::kFilterBilinear);
  // Widths here count UV pairs while strides count bytes: 80 by 45 pairs become 160 by 90, with
  // strides of 160 and 320.
  libyuv::UVScale(nv12[1].data(), SW, SW / 2, SH / 2, uv.data(), W, W / 2, H / 2,
                  libyuv::kFilterBilinear);
  EXPECT_EQ(macos_sim::read_surface_plane(slot->get(), 0), y);
  EXPECT_EQ(macos_sim::read_surface_plane(slot->get(), 1), uv);
}

TEST(PixelTransferDeathTest, WrapWithZeroSizeFaults) {
  // In this style the child process runs the test again from its start, so it makes its own slot
  // before reaching the fatal call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto slot = OwnedIoSurface::create_nv12(64, 32);
  ASSERT_TRUE(slot.has_value());
  // Each call breaks one precondition only, so the expected message identifies the check that
  // fired. These are fatal faults, not VtError results.
  EXPECT_DEATH((void)VtPixelTransfer::wrap_iosurface(slot->get(), 0, 32), "wrap dims positive");
  EXPECT_DEATH((void)VtPixelTransfer::wrap_iosurface(nullptr, 64, 32),
               "wrap source IOSurface non-null");
}

}  // namespace
}  // namespace kestav_encoder_ring
