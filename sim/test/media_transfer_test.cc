/*
 * Runs pixel transfers between CVPixelBuffers and compares the destination planes, byte for byte,
 * with planes computed here by calling libyuv directly. The fixture resets the simulation and
 * holds one transfer session per test; make_pixel_buffer supplies the buffers and read_plane reads
 * them back. The two expected_from functions are the reference, so their filter, order of steps
 * and chroma rounding must agree exactly with the transfer. The other tests cover the destination
 * surface's locks and seed, and the errors for unsupported, missing or failing input.
 */
#include <VideoToolbox/VideoToolbox.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_uv.h>

#include <vector>

#include <macos_sim/control.h>
#include <macos_sim/media.h>

#include "sim_test.h"

namespace macos_sim {
namespace {

// libyuv as the simulation loaded it, to compute the expected pixels independently of the
// transfer's own buffer handling.
template <class F>
F* yuv(const char* name) {
  // The lookup goes by plain C name through the images already loaded in the process. F supplies
  // only the signature, which callers take from libyuv's own header with decltype.
  auto* function = reinterpret_cast<F*>(dlsym(RTLD_DEFAULT, name));
  if (function == nullptr) ADD_FAILURE() << name << " not found";
  return function;
}

// Planes without row padding: one luma byte per pixel, and one interleaved two-byte chroma pair
// per 2x2 block of pixels.
struct Nv12 {
  std::vector<uint8_t> luma;
  std::vector<uint8_t> chroma;
};

// Scales while still in BGRA and converts afterwards; converting first would round differently and
// no longer match byte for byte. libyuv's "ARGB" names a little-endian word, so its bytes in
// memory are already B, G, R, A and need no swapping.
Nv12 expected_from_bgra(const std::vector<uint8_t>& bgra, int width, int height, int to_width,
                        int to_height) {
  std::vector<uint8_t> source = bgra;
  if (width != to_width || height != to_height) {
    source.resize(static_cast<size_t>(to_width) * to_height * 4);
    yuv<decltype(libyuv::ARGBScale)>("ARGBScale")(bgra.data(), width * 4, width, height,
                                                  source.data(), to_width * 4, to_width, to_height,
                                                  libyuv::kFilterBilinear);
  }
  // Rounds up so that an odd last column or row still gets a chroma sample: 33x17 gives 17x9
  // pairs, which is 34 bytes a row and 306 in all.
  const int chroma_width = (to_width + 1) / 2;
  const int chroma_height = (to_height + 1) / 2;
  Nv12 out{std::vector<uint8_t>(static_cast<size_t>(to_width) * to_height),
           std::vector<uint8_t>(static_cast<size_t>(chroma_width) * 2 * chroma_height)};
  yuv<decltype(libyuv::ARGBToNV12)>("ARGBToNV12")(source.data(), to_width * 4, out.luma.data(),
                                                  to_width, out.chroma.data(), chroma_width * 2,
                                                  to_width, to_height);
  return out;
}

// Scales the two planes separately, with no colour conversion. UVScale takes widths in pairs but
// strides in bytes: a 641x361 source has 321x181 pairs at 642 bytes a row, scaled to 960x540 pairs
// for 1920x1080.
Nv12 expected_from_nv12(const Nv12& from, int width, int height, int to_width, int to_height) {
  const int chroma_width = (width + 1) / 2;
  const int to_chroma_width = (to_width + 1) / 2;
  const int to_chroma_height = (to_height + 1) / 2;
  Nv12 out{std::vector<uint8_t>(static_cast<size_t>(to_width) * to_height),
           std::vector<uint8_t>(static_cast<size_t>(to_chroma_width) * 2 * to_chroma_height)};
  yuv<decltype(libyuv::ScalePlane)>("ScalePlane")(from.luma.data(), width, width, height,
                                                  out.luma.data(), to_width, to_width, to_height,
                                                  libyuv::kFilterBilinear);
  yuv<decltype(libyuv::UVScale)>("UVScale")(
      from.chroma.data(), chroma_width * 2, chroma_width, (height + 1) / 2, out.chroma.data(),
      to_chroma_width * 2, to_chroma_width, to_chroma_height, libyuv::kFilterBilinear);
  return out;
}

class MediaTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    ASSERT_EQ(VTPixelTransferSessionCreate(kCFAllocatorDefault, &session_), noErr);
  }
  void TearDown() override {
    // The refusal test has already invalidated the session by the time this runs, so a second
    // invalidation has to be harmless.
    VTPixelTransferSessionInvalidate(session_);
    CFRelease(session_);
    reset();
  }

  testing::ScopedPool pool_;  // made before SetUp, drained after TearDown
  VTPixelTransferSessionRef session_ = nullptr;
};

struct SizeCase {
  size_t width, height, to_width, to_height;
};

TEST_F(MediaTransferTest, BgraToNv12MatchesLibyuvAtEverySize) {
  // The cases are an even size kept, an odd size kept, a reduction, and an enlargement to odd
  // dimensions, where both chroma dimensions round up (131x77 gives 66x39 pairs).
  for (const auto& c : std::vector<SizeCase>{
           {64, 32, 64, 32}, {33, 17, 33, 17}, {1920, 1080, 1280, 720}, {100, 50, 131, 77}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " -> " +
                 std::to_string(c.to_width) + "x" + std::to_string(c.to_height));
    CVPixelBufferRef source = make_pixel_buffer(
        {.format = fourcc("BGRA"), .width = c.width, .height = c.height, .pattern_phase = 3});
    // No format is named, so the default must be a two-plane 4:2:0 one: planes 0 and 1 are
    // compared below.
    CVPixelBufferRef destination = make_pixel_buffer({.width = c.to_width, .height = c.to_height});
    ASSERT_EQ(VTPixelTransferSessionTransferImage(session_, source, destination), noErr);
    Nv12 expected = expected_from_bgra(read_plane(source, 0), static_cast<int>(c.width),
                                       static_cast<int>(c.height), static_cast<int>(c.to_width),
                                       static_cast<int>(c.to_height));
    EXPECT_EQ(read_plane(destination, 0), expected.luma);
    EXPECT_EQ(read_plane(destination, 1), expected.chroma);
    CVPixelBufferRelease(source);
    CVPixelBufferRelease(destination);
  }
}

TEST_F(MediaTransferTest, Nv12CopiesAtTheSameSizeAndScalesOtherwise) {
  for (const auto& c :
       std::vector<SizeCase>{{64, 32, 64, 32}, {1920, 1080, 1280, 720}, {641, 361, 1920, 1080}}) {
    SCOPED_TRACE(std::to_string(c.to_width) + "x" + std::to_string(c.to_height));
    CVPixelBufferRef source =
        make_pixel_buffer({.format = fourcc("420f"), .width = c.width, .height = c.height});
    // This destination has no IOSurface behind it, so the transfer must also work on plain memory.
    // A fill that differs from the source's makes a transfer that writes nothing fail even at the
    // same size.
    CVPixelBufferRef destination = make_pixel_buffer(
        {.width = c.to_width, .height = c.to_height, .iosurface = false, .pattern_phase = 9});
    ASSERT_EQ(VTPixelTransferSessionTransferImage(session_, source, destination), noErr);
    Nv12 from{read_plane(source, 0), read_plane(source, 1)};
    // Comparing widths is enough for this table, as no case changes the height alone; such a case
    // would need the heights compared too.
    Nv12 expected =
        c.width == c.to_width
            ? from
            : expected_from_nv12(from, static_cast<int>(c.width), static_cast<int>(c.height),
                                 static_cast<int>(c.to_width), static_cast<int>(c.to_height));
    EXPECT_EQ(read_plane(destination, 0), expected.luma);
    EXPECT_EQ(read_plane(destination, 1), expected.chroma);
    CVPixelBufferRelease(source);
    CVPixelBufferRelease(destination);
  }
}

TEST_F(MediaTransferTest, LeavesTheCallersLocksAndSeedsAlone) {
  CVPixelBufferRef source =
      make_pixel_buffer({.format = fourcc("BGRA"), .width = 64, .height = 64});
  CVPixelBufferRef destination = make_pixel_buffer({.width = 64, .height = 64});
  IOSurfaceRef surface = CVPixelBufferGetIOSurface(destination);
  ASSERT_EQ(IOSurfaceLock(surface, 0, nullptr), KERN_SUCCESS);  // as a ring slot is held
  // Read after the lock and compared before the unlock, because taking or dropping a write lock
  // can itself change the seed. Only the transfer lies between the two readings.
  const uint32_t seed = IOSurfaceGetSeed(surface);
  ASSERT_EQ(VTPixelTransferSessionTransferImage(session_, source, destination), noErr);
  // A depth of 1 is the test's own lock: whatever the transfer locked it also unlocked, and it did
  // not drop the caller's lock.
  EXPECT_EQ(surface_lock_depth(surface), 1u);
  EXPECT_EQ(IOSurfaceGetSeed(surface), seed);
  ASSERT_EQ(IOSurfaceUnlock(surface, 0, nullptr), KERN_SUCCESS);
  CVPixelBufferRelease(source);
  CVPixelBufferRelease(destination);
}

TEST_F(MediaTransferTest, RefusesWhatItCannotConvert) {
  CVPixelBufferRef bgra = make_pixel_buffer({.format = fourcc("BGRA"), .width = 8, .height = 8});
  CVPixelBufferRef l10r = make_pixel_buffer({.format = fourcc("l10r"), .width = 8, .height = 8});
  CVPixelBufferRef nv12 = make_pixel_buffer({.width = 8, .height = 8});
  const auto untouched = read_plane(nv12, 0);

  EXPECT_EQ(VTPixelTransferSessionTransferImage(session_, nv12, bgra),
            kVTPixelTransferNotSupportedErr);
  EXPECT_EQ(VTPixelTransferSessionTransferImage(session_, l10r, nv12),
            kVTPixelTransferNotSupportedErr);
  EXPECT_EQ(VTPixelTransferSessionTransferImage(session_, nullptr, nv12), kVTParameterErr);
  EXPECT_EQ(VTPixelTransferSessionTransferImage(nullptr, bgra, nv12), kVTParameterErr);

  inject_failures({.transfer = kVTVideoEncoderMalfunctionErr});
  EXPECT_EQ(VTPixelTransferSessionTransferImage(session_, bgra, nv12),
            kVTVideoEncoderMalfunctionErr);
  // This covers the earlier refused calls as well, since those with nv12 as destination ran after
  // the copy was taken.
  EXPECT_EQ(read_plane(nv12, 0), untouched);

  inject_failures({.transfer_session_create = kVTAllocationFailedErr});
  // A non-null start value shows that a failed create writes null to its result instead of leaving
  // it as it was.
  VTPixelTransferSessionRef refused = reinterpret_cast<VTPixelTransferSessionRef>(1);
  EXPECT_EQ(VTPixelTransferSessionCreate(kCFAllocatorDefault, &refused), kVTAllocationFailedErr);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(live_count("VTPixelTransferSession"), 1);

  // Clears the injected failures, so that the error below can come only from the invalidated
  // session.
  reset();
  VTPixelTransferSessionInvalidate(session_);
  EXPECT_EQ(VTPixelTransferSessionTransferImage(session_, bgra, nv12), kVTInvalidSessionErr);
  for (CVPixelBufferRef buffer : {bgra, l10r, nv12}) CVPixelBufferRelease(buffer);
}

}  // namespace
}  // namespace macos_sim
