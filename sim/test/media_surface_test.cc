#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include <macos_sim/control.h>
#include <macos_sim/media.h>

namespace macos_sim {
namespace {

// Properties built the way a caller of IOSurfaceCreate does: keys made from their text, not
// the exported constants.
CFDictionaryRef surface_properties(std::optional<int32_t> width, std::optional<int32_t> height,
                                   uint32_t format, int32_t bytes_per_element) {
  std::vector<const void*> keys;
  std::vector<const void*> values;
  auto add = [&](const char* key, int32_t value) {
    keys.push_back(CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8));
    values.push_back(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value));
  };
  if (width) add("IOSurfaceWidth", *width);
  if (height) add("IOSurfaceHeight", *height);
  add("IOSurfacePixelFormat", static_cast<int32_t>(format));
  add("IOSurfaceBytesPerElement", bytes_per_element);
  CFDictionaryRef dict = CFDictionaryCreate(
      kCFAllocatorDefault, keys.data(), values.data(), static_cast<CFIndex>(keys.size()),
      &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (const void* key : keys) CFRelease(key);
  for (const void* value : values) CFRelease(value);
  return dict;
}

IOSurfaceRef create(std::optional<int32_t> width, std::optional<int32_t> height,
                    uint32_t format = fourcc("420v"), int32_t bytes_per_element = 1) {
  CFDictionaryRef dict = surface_properties(width, height, format, bytes_per_element);
  IOSurfaceRef surface = IOSurfaceCreate(dict);
  CFRelease(dict);
  return surface;
}

class MediaSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
};

struct PlaneCase {
  uint32_t format;
  int32_t width;
  int32_t height;
  size_t planes;
  std::vector<std::array<size_t, 3>> plane_sizes;  // width, height, bytes per row
};

TEST_F(MediaSurfaceTest, CreatesPlanesFromTheProperties) {
  const std::vector<PlaneCase> cases = {
      {fourcc("420v"), 1920, 1080, 2, {{1920, 1080, 1920}, {960, 540, 1920}}},
      {fourcc("420f"), 1921, 1081, 2, {{1921, 1081, 1984}, {961, 541, 1984}}},
      {fourcc("420v"), 7680, 4320, 2, {{7680, 4320, 7680}, {3840, 2160, 7680}}},
      {fourcc("BGRA"), 17, 3, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    IOSurfaceRef surface = create(c.width, c.height, c.format);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(IOSurfaceGetWidth(surface), static_cast<size_t>(c.width));
    EXPECT_EQ(IOSurfaceGetHeight(surface), static_cast<size_t>(c.height));
    EXPECT_EQ(IOSurfaceGetPixelFormat(surface), c.format);
    EXPECT_EQ(IOSurfaceGetPlaneCount(surface), c.planes);
    for (size_t p = 0; p < c.plane_sizes.size(); ++p) {
      EXPECT_EQ(IOSurfaceGetWidthOfPlane(surface, p), c.plane_sizes[p][0]);
      EXPECT_EQ(IOSurfaceGetHeightOfPlane(surface, p), c.plane_sizes[p][1]);
      EXPECT_EQ(IOSurfaceGetBytesPerRowOfPlane(surface, p), c.plane_sizes[p][2]);
    }
    if (c.planes == 2) {
      // The chroma plane lies after the whole luma plane, in the same surface.
      auto* luma = static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(surface, 0));
      auto* chroma = static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(surface, 1));
      EXPECT_EQ(chroma - luma, static_cast<ptrdiff_t>(c.plane_sizes[0][2] * c.height));
      chroma[c.plane_sizes[1][2] * c.plane_sizes[1][1] - 1] = 0xAB;  // last byte is ours
      EXPECT_EQ(IOSurfaceGetBaseAddressOfPlane(surface, 2), nullptr);
    }
    CFRelease(surface);
  }
}

TEST_F(MediaSurfaceTest, RefusesIncompleteOrEmptyProperties) {
  EXPECT_EQ(IOSurfaceCreate(nullptr), nullptr);
  EXPECT_EQ(create(std::nullopt, 720), nullptr);
  EXPECT_EQ(create(1280, std::nullopt), nullptr);
  EXPECT_EQ(create(0, 720), nullptr);
  EXPECT_EQ(create(1280, -2), nullptr);
  EXPECT_EQ(live_count("IOSurface"), 0);
}

TEST_F(MediaSurfaceTest, GivesEverySurfaceItsOwnNonZeroId) {
  std::set<IOSurfaceID> ids;
  std::vector<IOSurfaceRef> surfaces;
  for (int i = 0; i < 16; ++i) {
    surfaces.push_back(create(64, 64));
    ids.insert(IOSurfaceGetID(surfaces.back()));
  }
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_FALSE(ids.contains(0));
  EXPECT_EQ(live_count("IOSurface"), 16);
  for (IOSurfaceRef surface : surfaces) CFRelease(surface);
  EXPECT_EQ(live_count("IOSurface"), 0);
}

TEST_F(MediaSurfaceTest, SeedChangesOnEveryReadWriteUnlockOnly) {
  IOSurfaceRef surface = create(64, 64);
  uint32_t seed = 99;
  ASSERT_EQ(IOSurfaceLock(surface, 0, &seed), KERN_SUCCESS);
  const uint32_t first = seed;
  EXPECT_EQ(first, IOSurfaceGetSeed(surface));
  ASSERT_EQ(IOSurfaceUnlock(surface, 0, &seed), KERN_SUCCESS);
  EXPECT_EQ(seed, first + 1);
  EXPECT_EQ(IOSurfaceGetSeed(surface), first + 1);

  ASSERT_EQ(IOSurfaceLock(surface, kIOSurfaceLockReadOnly, &seed), KERN_SUCCESS);
  ASSERT_EQ(IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, &seed), KERN_SUCCESS);
  EXPECT_EQ(seed, first + 1);

  ASSERT_EQ(IOSurfaceLock(surface, 0, nullptr), KERN_SUCCESS);
  ASSERT_EQ(IOSurfaceUnlock(surface, 0, nullptr), KERN_SUCCESS);
  EXPECT_EQ(IOSurfaceGetSeed(surface), first + 2);

  EXPECT_NE(IOSurfaceUnlock(surface, 0, &seed), KERN_SUCCESS);  // not locked
  EXPECT_EQ(surface_lock_depth(surface), 0u);
  CFRelease(surface);
}

TEST_F(MediaSurfaceTest, UseCountsRiseAndFall) {
  IOSurfaceRef surface = create(64, 64);
  EXPECT_FALSE(IOSurfaceIsInUse(surface));
  IOSurfaceIncrementUseCount(surface);
  IOSurfaceIncrementUseCount(surface);
  EXPECT_EQ(IOSurfaceGetUseCount(surface), 2);
  EXPECT_TRUE(IOSurfaceIsInUse(surface));
  IOSurfaceDecrementUseCount(surface);
  IOSurfaceDecrementUseCount(surface);
  EXPECT_EQ(IOSurfaceGetUseCount(surface), 0);
  EXPECT_FALSE(IOSurfaceIsInUse(surface));
  CFRelease(surface);
}

TEST_F(MediaSurfaceTest, PixelBufferOverSurfaceKeepsItAliveAndTakesItsShape) {
  IOSurfaceRef surface = create(1281, 720);
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, surface, nullptr, &buffer),
            kCVReturnSuccess);
  CFRelease(surface);
  EXPECT_EQ(live_count("IOSurface"), 1);

  EXPECT_EQ(CVPixelBufferGetIOSurface(buffer), surface);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), fourcc("420v"));
  EXPECT_EQ(CVPixelBufferGetWidth(buffer), 1281u);
  EXPECT_EQ(CVPixelBufferGetHeight(buffer), 720u);
  EXPECT_EQ(CVPixelBufferGetPlaneCount(buffer), 2u);
  EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, 1), 641u);
  EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0),
            IOSurfaceGetBytesPerRowOfPlane(surface, 0));

  // Locking the buffer locks its surface; a read-write unlock moves the surface's seed.
  const uint32_t seed = IOSurfaceGetSeed(surface);
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, 0), nullptr);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
  EXPECT_EQ(surface_lock_depth(surface), 1u);
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, 1),
            IOSurfaceGetBaseAddressOfPlane(surface, 1));
  ASSERT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);
  EXPECT_EQ(surface_lock_depth(surface), 0u);
  EXPECT_EQ(IOSurfaceGetSeed(surface), seed + 1);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnError);

  CVPixelBufferRelease(buffer);
  EXPECT_EQ(live_count("IOSurface"), 0);
  EXPECT_EQ(live_count("CVPixelBuffer"), 0);
}

TEST_F(MediaSurfaceTest, FixtureBuffersCarryTheirBytesAndScriptedBehaviour) {
  const auto pattern = test_pattern(fourcc("420v"), 33, 18, 5);
  CVPixelBufferRef surface_backed =
      make_pixel_buffer({.width = 33, .height = 18, .pattern_phase = 5});
  CVPixelBufferRef own = make_pixel_buffer(
      {.format = fourcc("BGRA"), .width = 5, .height = 3, .iosurface = false, .lock_fails = true});
  CVPixelBufferRef one_plane = make_pixel_buffer({.width = 4, .height = 4, .plane_count = 1});
  ASSERT_NE(surface_backed, nullptr);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(one_plane, nullptr);

  EXPECT_EQ(read_plane(surface_backed, 0), pattern[0]);
  EXPECT_EQ(read_plane(surface_backed, 1), pattern[1]);
  EXPECT_EQ(read_surface_plane(CVPixelBufferGetIOSurface(surface_backed), 1), pattern[1]);

  EXPECT_EQ(CVPixelBufferGetIOSurface(own), nullptr);
  EXPECT_EQ(CVPixelBufferGetPlaneCount(own), 0u);
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(own), 64u);
  EXPECT_EQ(CVPixelBufferLockBaseAddress(own, kCVPixelBufferLock_ReadOnly), kCVReturnError);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(own), nullptr);
  EXPECT_EQ(read_plane(own, 0), test_pattern(fourcc("BGRA"), 5, 3, 0)[0]);

  EXPECT_EQ(CVPixelBufferGetPlaneCount(one_plane), 1u);
  EXPECT_EQ(CVPixelBufferGetWidthOfPlane(one_plane, 1), 0u);

  // Given bytes must match the layout.
  EXPECT_EQ(make_pixel_buffer({.width = 4, .height = 4, .planes = {std::vector<uint8_t>(16)}}),
            nullptr);

  for (CVPixelBufferRef buffer : {surface_backed, own, one_plane}) CVPixelBufferRelease(buffer);
  EXPECT_EQ(live_count("CVPixelBuffer"), 0);
  EXPECT_EQ(live_count("IOSurface"), 0);
}

TEST_F(MediaSurfaceTest, InjectedFailuresHitTheirCallsUntilReset) {
  inject_failures({.surface_create_nth = 3});
  IOSurfaceRef first = create(64, 64);
  IOSurfaceRef fixture = make_surface(fourcc("420v"), 64, 64);  // fixtures never count
  IOSurfaceRef second = create(64, 64);
  EXPECT_EQ(create(64, 64), nullptr);
  IOSurfaceRef fourth = create(64, 64);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(fixture, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(fourth, nullptr);

  inject_failures(
      {.surface_lock = -536870212, .surface_unlock = 7, .create_with_iosurface = -6661});
  uint32_t seed = 0;
  EXPECT_EQ(IOSurfaceLock(first, 0, &seed), -536870212);
  EXPECT_EQ(IOSurfaceUnlock(first, 0, &seed), 7);
  CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(1);
  EXPECT_EQ(CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, first, nullptr, &buffer), -6661);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(live_count("CVPixelBuffer"), 0);

  inject_failures({.surface_create_nth = 1});
  reset();
  IOSurfaceRef after_reset = create(64, 64);
  EXPECT_NE(after_reset, nullptr);
  EXPECT_EQ(IOSurfaceLock(first, 0, &seed), KERN_SUCCESS);
  EXPECT_EQ(IOSurfaceUnlock(first, 0, &seed), KERN_SUCCESS);
  ASSERT_EQ(CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, first, nullptr, &buffer),
            kCVReturnSuccess);
  CVPixelBufferRelease(buffer);
  for (IOSurfaceRef surface : {first, fixture, second, fourth, after_reset}) CFRelease(surface);
}

}  // namespace
}  // namespace macos_sim
