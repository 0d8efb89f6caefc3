/*
 * Exercises simulated IOSurfaces, and the CoreVideo pixel buffers laid over them, through the
 * system's C calls. Helpers turn plain numbers into a property dictionary, create the surface and
 * release the dictionary, leaving the caller one reference or null. The tests then check layout,
 * refusals, ids, locks and seeds, and follow the same surface through a pixel buffer that shares
 * its memory, locks and lifetime. Live counts, scripted failures and call counters are shared
 * state, which the fixture resets around its tests. A lock has to be undone by an unlock of the
 * same kind, read-only or read-write.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>
#include <VideoToolbox/VideoToolbox.h>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <macos_sim/control.h>
#include <macos_sim/media.h>

#include "sim_test.h"

namespace macos_sim {
namespace {

// Properties built the way a caller of IOSurfaceCreate does: keys made from their text, not
// the exported constants.
CFDictionaryRef surface_properties(std::optional<int32_t> width, std::optional<int32_t> height,
                                   uint32_t format, int32_t bytes_per_element) {
  // Holds the references made by add until the dictionary has retained them; the two loops at the
  // end then drop them, leaving the dictionary as sole owner. Keys and values are pushed in pairs,
  // so their positions match.
  std::vector<const void*> keys;
  std::vector<const void*> values;
  auto add = [&](const char* key, int32_t value) {
    keys.push_back(CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8));
    values.push_back(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value));
  };
  // A missing dimension leaves its key out altogether, which is a different input from a dimension
  // of zero. The refusal test uses both.
  if (width) add("IOSurfaceWidth", *width);
  if (height) add("IOSurfaceHeight", *height);
  // The unsigned format code is stored through a signed 32-bit number; the cast keeps its bits.
  add("IOSurfacePixelFormat", static_cast<int32_t>(format));
  add("IOSurfaceBytesPerElement", bytes_per_element);
  CFDictionaryRef dict = CFDictionaryCreate(
      kCFAllocatorDefault, keys.data(), values.data(), static_cast<CFIndex>(keys.size()),
      &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (const void* key : keys) CFRelease(key);
  for (const void* value : values) CFRelease(value);
  return dict;
}

// Creates a surface from the four plain keys, without plane info. Null means the properties were
// refused; otherwise the caller owns the surface. The dictionary is released in either case.
IOSurfaceRef create(std::optional<int32_t> width, std::optional<int32_t> height,
                    uint32_t format = fourcc("420v"), int32_t bytes_per_element = 1) {
  CFDictionaryRef dict = surface_properties(width, height, format, bytes_per_element);
  IOSurfaceRef surface = IOSurfaceCreate(dict);
  CFRelease(dict);
  return surface;
}

// One entry of kIOSurfacePlaneInfo; a key left empty is left out.
struct PlaneSpec {
  // Absent and zero are different inputs: without bytes_per_element a 64-wide plane gets 64-byte
  // rows, as for one byte per element, while an explicit 0 makes creation fail.
  std::optional<int64_t> width{};
  std::optional<int64_t> height{};
  std::optional<int64_t> bytes_per_element{};
  std::optional<int64_t> bytes_per_row{};
  std::optional<int64_t> offset{};
  std::optional<int64_t> size{};
};

// Returns a new reference. In this file it is handed on to dictionary(), directly or through
// create_planar, which releases it.
CFNumberRef number(int64_t value) {
  return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
}

// A dictionary of the keys to the values present, which it takes over.
CFDictionaryRef dictionary(const std::vector<std::pair<CFStringRef, CFTypeRef>>& entries) {
  // Takes over the values but merely borrows the keys, which here are exported constants. A value
  // must not be used after the call unless the caller holds another reference to it.
  std::vector<const void*> keys, values;
  for (const auto& [key, value] : entries) {
    keys.push_back(key);
    values.push_back(value);
  }
  CFDictionaryRef dict = CFDictionaryCreate(
      kCFAllocatorDefault, keys.data(), values.data(), static_cast<CFIndex>(keys.size()),
      &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (const void* value : values) CFRelease(value);
  return dict;
}

// A surface described by plane info; `info` replaces the plane array when given.
IOSurfaceRef create_planar(int64_t width, int64_t height, uint32_t format,
                           const std::vector<PlaneSpec>& planes,
                           std::optional<int64_t> alloc_size = std::nullopt,
                           CFTypeRef info = nullptr) {
  // A given info skips the planes entirely. Either way info ends up in the entries passed to
  // dictionary(), so a caller's object is consumed and must not be released again.
  if (info == nullptr) {
    std::vector<const void*> entries;
    for (const PlaneSpec& plane : planes) {
      std::vector<std::pair<CFStringRef, CFTypeRef>> keys;
      auto add = [&](CFStringRef key, std::optional<int64_t> value) {
        // The number is created only for a value that is present, so a skipped key leaves no
        // reference behind.
        if (value) keys.emplace_back(key, number(*value));
      };
      add(kIOSurfacePlaneWidth, plane.width);
      add(kIOSurfacePlaneHeight, plane.height);
      add(kIOSurfacePlaneBytesPerElement, plane.bytes_per_element);
      add(kIOSurfacePlaneBytesPerRow, plane.bytes_per_row);
      add(kIOSurfacePlaneOffset, plane.offset);
      add(kIOSurfacePlaneSize, plane.size);
      entries.push_back(dictionary(keys));
    }
    info = CFArrayCreate(kCFAllocatorDefault, entries.data(), static_cast<CFIndex>(entries.size()),
                         &kCFTypeArrayCallBacks);
    // The array has retained its entries by now, so the references returned by dictionary() can
    // go.
    for (const void* entry : entries) CFRelease(entry);
  }
  std::vector<std::pair<CFStringRef, CFTypeRef>> keys = {{kIOSurfaceWidth, number(width)},
                                                         {kIOSurfaceHeight, number(height)},
                                                         {kIOSurfacePixelFormat, number(format)},
                                                         {kIOSurfacePlaneInfo, info}};
  if (alloc_size) keys.emplace_back(kIOSurfaceAllocSize, number(*alloc_size));
  CFDictionaryRef dict = dictionary(keys);
  IOSurfaceRef surface = IOSurfaceCreate(dict);
  CFRelease(dict);
  return surface;
}

// NV12's plane info: full-size luma, then CbCr pairs at half size, rows of `row` bytes.
std::vector<PlaneSpec> nv12_planes(int64_t width, int64_t height, int64_t row) {
  // The chroma plane starts where the luma rows end, and odd sizes round up. For 1281 x 720 with
  // rows of 1344, luma takes 1344 * 720 = 967680 bytes; chroma is 641 x 360 at offset 967680 and
  // takes 1344 * 360 = 483840.
  const int64_t luma = row * height;
  return {{width, height, 1, row, 0, luma},
          {(width + 1) / 2, (height + 1) / 2, 2, row, luma, row * ((height + 1) / 2)}};
}

// The pool member outlives SetUp, the test body and TearDown, so the transfer-session calls below
// have one in place. Resetting before and after keeps injected failures from crossing between
// tests.
class MediaSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  testing::ScopedPool pool_;
};

// make is a plain function pointer, so the lambdas in the table cannot capture anything. planes is
// the count the surface reports and may be 0 while plane_sizes still has one row.
struct PlaneCase {
  const char* name;
  IOSurfaceRef (*make)();
  uint32_t format;
  size_t planes;
  // Width, height, bytes per row and offset of each plane (plane 0 alone answers for a surface
  // without planes).
  std::vector<std::array<size_t, 4>> plane_sizes;
};

// IOSurface knows no pixel formats: only plane info gives a surface planes.
TEST_F(MediaSurfaceTest, PlaneInfoDecidesThePlanes) {
  // Default rows round up to a multiple of 64 bytes: 17 BGRA pixels take 68 bytes and get 128, and
  // a width of 1921 gets 1984. In the case with default rows, chroma needs 961 * 2 = 1922 bytes
  // and also gets 1984. Its default offset is the end of the plane before it, 1984 * 1081.
  const std::vector<PlaneCase> cases = {
      {"NV12 from four keys",
       [] { return create(1920, 1080); },
       fourcc("420v"),
       0,
       {{1920, 1080, 1920, 0}}},
      {"BGRA from four keys",
       [] { return create(17, 3, fourcc("BGRA"), 4); },
       fourcc("BGRA"),
       0,
       {{17, 3, 128, 0}}},
      {"NV12 from plane info",
       [] { return create_planar(1920, 1080, fourcc("420v"), nv12_planes(1920, 1080, 1920)); },
       fourcc("420v"),
       2,
       {{1920, 1080, 1920, 0}, {960, 540, 1920, 1920 * 1080}}},
      {"plane info with default rows and offsets",
       [] {
         return create_planar(1921, 1081, fourcc("420f"),
                              {{.width = 1921, .height = 1081},
                               {.width = 961, .height = 541, .bytes_per_element = 2}});
       },
       fourcc("420f"),
       2,
       {{1921, 1081, 1984, 0}, {961, 541, 1984, 1984 * 1081}}},
      {"plane info that IOSurface does not check against the format",
       [] { return create_planar(64, 64, fourcc("BGRA"), {{.width = 64, .height = 64}}); },
       fourcc("BGRA"),
       1,
       {{64, 64, 64, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IOSurfaceRef surface = c.make();
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(IOSurfaceGetPixelFormat(surface), c.format);
    EXPECT_EQ(IOSurfaceGetPlaneCount(surface), c.planes);
    // Plane 0 serves as the origin for the offsets, which works because plane 0 sits at offset 0
    // in these cases. On a surface without planes the same call gives the base of the whole
    // surface.
    auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(surface, 0));
    for (size_t p = 0; p < c.plane_sizes.size(); ++p) {
      EXPECT_EQ(IOSurfaceGetWidthOfPlane(surface, p), c.plane_sizes[p][0]);
      EXPECT_EQ(IOSurfaceGetHeightOfPlane(surface, p), c.plane_sizes[p][1]);
      EXPECT_EQ(IOSurfaceGetBytesPerRowOfPlane(surface, p), c.plane_sizes[p][2]);
      auto* start = static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(surface, p));
      EXPECT_EQ(start - base, static_cast<ptrdiff_t>(c.plane_sizes[p][3]));
      // Writes at row length times height minus one, so that an allocation too short for its last
      // plane has a chance to show as a memory fault.
      start[c.plane_sizes[p][2] * c.plane_sizes[p][1] - 1] = 0xAB;  // the plane's last byte
    }
    // The first index past the expected rows. For a surface without planes this is 1, since index
    // 0 still answers for the surface as a whole.
    const size_t beyond = c.plane_sizes.size();
    EXPECT_EQ(IOSurfaceGetWidthOfPlane(surface, beyond), 0u);
    EXPECT_EQ(IOSurfaceGetBaseAddressOfPlane(surface, beyond), nullptr);
    CFRelease(surface);
  }
}

// Refusal means a null result, both for the plain keys and for plane info. The dimensions are
// tried missing, zero and negative.
TEST_F(MediaSurfaceTest, RefusesIncompleteOrEmptyProperties) {
  EXPECT_EQ(IOSurfaceCreate(nullptr), nullptr);
  EXPECT_EQ(create(std::nullopt, 720), nullptr);
  EXPECT_EQ(create(1280, std::nullopt), nullptr);
  EXPECT_EQ(create(0, 720), nullptr);
  EXPECT_EQ(create(1280, -2), nullptr);
  EXPECT_EQ(create(64, 64, fourcc("BGRA"), 0), nullptr);

  // The sizes miss by one byte: a row of 63 for 64 pixels, a plane of 127 for 2 * 64 = 128, and an
  // allocation of 6143 where the chroma plane ends at 64 * 64 + 64 * 32 = 6144.
  const struct {
    const char* name;
    std::vector<PlaneSpec> planes;
    std::optional<int64_t> alloc_size;
  } refused[] = {
      {"no plane", {}, {}},
      {"a plane without height", {{.width = 64}}, {}},
      {"rows shorter than the plane", {{.width = 64, .height = 2, .bytes_per_row = 63}}, {}},
      {"a size that does not hold the rows", {{.width = 64, .height = 2, .size = 127}}, {}},
      {"an allocation short of the last plane", nv12_planes(64, 64, 64), 64 * 64 + 64 * 32 - 1},
      {"five planes", std::vector<PlaneSpec>(5, {.width = 8, .height = 8}), {}},
      {"zero bytes per element", {{.width = 8, .height = 8, .bytes_per_element = 0}}, {}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(create_planar(64, 64, fourcc("420v"), c.planes, c.alloc_size), nullptr) << c.name;
  }
  // create_planar takes over the number passed as info, so there is nothing to release here.
  EXPECT_EQ(create_planar(64, 64, fourcc("420v"), {}, {}, number(2)), nullptr)
      << "plane info that is not an array";
  // A refused creation must not leave a partly built surface counted as live.
  EXPECT_EQ(live_count("IOSurface"), 0);
}

TEST_F(MediaSurfaceTest, GivesEverySurfaceItsOwnNonZeroId) {
  std::set<IOSurfaceID> ids;
  // The surfaces are kept until after the checks, so the ids are compared among surfaces that are
  // alive at the same time. A repeated id would leave the set with fewer than 16.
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
  // A start value that the lock has to overwrite; the comparison with IOSurfaceGetSeed below
  // confirms that it did.
  uint32_t seed = 99;
  ASSERT_EQ(IOSurfaceLock(surface, 0, &seed), KERN_SUCCESS);
  const uint32_t first = seed;
  EXPECT_EQ(first, IOSurfaceGetSeed(surface));
  ASSERT_EQ(IOSurfaceUnlock(surface, 0, &seed), KERN_SUCCESS);
  EXPECT_EQ(seed, first + 1);
  EXPECT_EQ(IOSurfaceGetSeed(surface), first + 1);

  ASSERT_EQ(IOSurfaceLock(surface, kIOSurfaceLockReadOnly, &seed), KERN_SUCCESS);
  ASSERT_EQ(IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, &seed), KERN_SUCCESS);
  // A read-only pair leaves the seed where the first read-write unlock put it, so a reader does
  // not make the contents look changed.
  EXPECT_EQ(seed, first + 1);

  // The seed pointer is optional, and the seed advances without it: this second read-write pair
  // brings it to first + 2.
  ASSERT_EQ(IOSurfaceLock(surface, 0, nullptr), KERN_SUCCESS);
  ASSERT_EQ(IOSurfaceUnlock(surface, 0, nullptr), KERN_SUCCESS);
  EXPECT_EQ(IOSurfaceGetSeed(surface), first + 2);

  // An unlock without a lock fails and must not disturb the depth, which stays at 0 instead of
  // wrapping below it.
  EXPECT_NE(IOSurfaceUnlock(surface, 0, &seed), KERN_SUCCESS);  // not locked
  EXPECT_EQ(surface_lock_depth(surface), 0u);
  CFRelease(surface);
}

TEST_F(MediaSurfaceTest, UseCountsRiseAndFall) {
  IOSurfaceRef surface = create(64, 64);
  EXPECT_FALSE(IOSurfaceIsInUse(surface));
  IOSurfaceIncrementUseCount(surface);
  IOSurfaceIncrementUseCount(surface);
  // IOSurfaceIsInUse follows this count: false at 0, true at 2, and false again once both
  // increments have been taken back.
  EXPECT_EQ(IOSurfaceGetUseCount(surface), 2);
  EXPECT_TRUE(IOSurfaceIsInUse(surface));
  IOSurfaceDecrementUseCount(surface);
  IOSurfaceDecrementUseCount(surface);
  EXPECT_EQ(IOSurfaceGetUseCount(surface), 0);
  EXPECT_FALSE(IOSurfaceIsInUse(surface));
  CFRelease(surface);
}

TEST_F(MediaSurfaceTest, PixelBufferOverSurfaceKeepsItAliveAndTakesItsShape) {
  // Rows of 1344 are longer than the width of 1281 needs, so the row check below tells whether the
  // buffer took the surface's own layout.
  IOSurfaceRef surface = create_planar(1281, 720, fourcc("420v"), nv12_planes(1281, 720, 1344));
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, surface, nullptr, &buffer),
            kCVReturnSuccess);
  // From here the buffer's reference alone keeps the surface alive. The raw pointer is still used
  // below, which is valid until the buffer is released.
  CFRelease(surface);
  EXPECT_EQ(live_count("IOSurface"), 1);

  EXPECT_EQ(CVPixelBufferGetIOSurface(buffer), surface);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), fourcc("420v"));
  EXPECT_EQ(CVPixelBufferGetWidth(buffer), 1281u);
  EXPECT_EQ(CVPixelBufferGetHeight(buffer), 720u);
  EXPECT_EQ(CVPixelBufferGetPlaneCount(buffer), 2u);
  // Half of 1281 rounded up, as nv12_planes laid it out: (1281 + 1) / 2 = 641.
  EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, 1), 641u);
  EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0),
            IOSurfaceGetBytesPerRowOfPlane(surface, 0));

  // Locking the buffer locks its surface; a read-write unlock moves the surface's seed, a
  // read-only one leaves it.
  const uint32_t seed = IOSurfaceGetSeed(surface);
  // No base address is given out before a lock, even though the surface already has its memory.
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, 0), nullptr);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(surface_lock_depth(surface), 1u);
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, 1),
            IOSurfaceGetBaseAddressOfPlane(surface, 1));
  ASSERT_EQ(CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(IOSurfaceGetSeed(surface), seed);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
  ASSERT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);
  EXPECT_EQ(surface_lock_depth(surface), 0u);
  EXPECT_EQ(IOSurfaceGetSeed(surface), seed + 1);
  // The buffer is no longer locked, so a further unlock is reported as an error.
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnError);

  CVPixelBufferRelease(buffer);
  EXPECT_EQ(live_count("IOSurface"), 0);
  EXPECT_EQ(live_count("CVPixelBuffer"), 0);
}

// CoreVideo takes the planes from the surface, not from its format: an NV12 buffer over a
// surface made without plane info has no chroma plane, and nothing can be converted into it.
TEST_F(MediaSurfaceTest, PixelBufferOverSurfaceWithoutPlaneInfoHasNoPlanes) {
  IOSurfaceRef surface = create(64, 32);
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, surface, nullptr, &buffer),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), fourcc("420v"));
  EXPECT_EQ(CVPixelBufferGetPlaneCount(buffer), 0u);
  EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, 1), 0u);

  VTPixelTransferSessionRef session = nullptr;
  ASSERT_EQ(VTPixelTransferSessionCreate(kCFAllocatorDefault, &session), noErr);
  // The source has the destination's size, so a mismatch of dimensions cannot be the reason for
  // the refusal below.
  CVPixelBufferRef source =
      make_pixel_buffer({.format = fourcc("BGRA"), .width = 64, .height = 32});
  // Taken before the transfer, to show that the refused call wrote nothing into the surface.
  const auto untouched = read_surface_plane(surface, 0);
  EXPECT_EQ(VTPixelTransferSessionTransferImage(session, source, buffer),
            kVTPixelTransferNotSupportedErr);
  EXPECT_EQ(read_surface_plane(surface, 0), untouched);

  VTPixelTransferSessionInvalidate(session);
  CFRelease(session);
  CVPixelBufferRelease(source);
  CVPixelBufferRelease(buffer);
  CFRelease(surface);
}

using MediaSurfaceDeathTest = MediaSurfaceTest;

// The wrong unlock runs in a child process, so the parent's lock is still held after EXPECT_DEATH.
// The parent then unlocks with the right kind before it tries the opposite pairing.
TEST_F(MediaSurfaceDeathTest, UnlockOfAnotherKindThanTheLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CVPixelBufferRef buffer = make_pixel_buffer({.width = 8, .height = 8});
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_DEATH(CVPixelBufferUnlockBaseAddress(buffer, 0),
               "read-write on a buffer locked read-only");
  ASSERT_EQ(CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
  EXPECT_DEATH(CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly),
               "read-only on a buffer locked read-write");
  ASSERT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);
  CVPixelBufferRelease(buffer);
}

// IOSurface holds its callers to the same rule, by the read-only bit alone: the surface's locks
// are counted by kind, whoever took them (a pixel buffer's lock is its surface's).
TEST_F(MediaSurfaceDeathTest, SurfaceUnlockOfAnotherKindThanTheLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  IOSurfaceRef surface = create(8, 8);
  // Rows pair a lock with an unlock. kIOSurfaceLockAvoidSync may differ between the two without
  // harm; a differing read-only bit aborts.
  const struct {
    IOSurfaceLockOptions lock;
    IOSurfaceLockOptions unlock;
    const char* fault;  // null: the unlock matches
  } cases[] = {
      {kIOSurfaceLockReadOnly, 0, "IOSurfaceUnlock read-write on a surface locked read-only"},
      {0, kIOSurfaceLockReadOnly, "IOSurfaceUnlock read-only on a surface locked read-write"},
      {kIOSurfaceLockReadOnly, kIOSurfaceLockAvoidSync, "read-write on a surface locked read-only"},
      {kIOSurfaceLockAvoidSync, kIOSurfaceLockReadOnly | kIOSurfaceLockAvoidSync,
       "read-only on a surface locked read-write"},
      {kIOSurfaceLockReadOnly | kIOSurfaceLockAvoidSync, kIOSurfaceLockReadOnly, nullptr},
      {0, kIOSurfaceLockAvoidSync, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lock << " then " << c.unlock);
    ASSERT_EQ(IOSurfaceLock(surface, c.lock, nullptr), KERN_SUCCESS);
    if (c.fault != nullptr) {
      EXPECT_DEATH(IOSurfaceUnlock(surface, c.unlock, nullptr), c.fault);
      // The aborting unlock happened in the child, so the lock is still held here. Undoing it with
      // its own options brings the depth back to 0 for the next row.
      ASSERT_EQ(IOSurfaceUnlock(surface, c.lock, nullptr), KERN_SUCCESS);
    } else {
      ASSERT_EQ(IOSurfaceUnlock(surface, c.unlock, nullptr), KERN_SUCCESS);
    }
    EXPECT_EQ(surface_lock_depth(surface), 0u);
  }

  // The lock is now taken through a pixel buffer and the wrong unlock made directly on the
  // surface. It aborts the same way, because the two share one record of locks.
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, surface, nullptr, &buffer),
            kCVReturnSuccess);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_DEATH(IOSurfaceUnlock(surface, 0, nullptr),
               "IOSurfaceUnlock read-write on a surface locked read-only");
  ASSERT_EQ(CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  CVPixelBufferRelease(buffer);
  CFRelease(surface);
}

TEST_F(MediaSurfaceTest, FixtureBuffersCarryTheirBytesAndScriptedBehaviour) {
  // The expected bytes are made with the same size and phase as the first buffer. That buffer's
  // spec names no format, so the comparison also pins the default to a 420v layout.
  const auto pattern = test_pattern(fourcc("420v"), 33, 18, 5);
  CVPixelBufferRef surface_backed =
      make_pixel_buffer({.width = 33, .height = 18, .pattern_phase = 5});
  // This buffer has its own memory instead of a surface. Its 5 BGRA pixels take 20 bytes, which
  // the row length of 64 checked below rounds up.
  CVPixelBufferRef own = make_pixel_buffer(
      {.format = fourcc("BGRA"), .width = 5, .height = 3, .iosurface = false, .lock_fails = true});
  // The scripted plane count overrides what the default format would give: plane 1 is missing and
  // reports a width of 0.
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
  // read_plane still returns the bytes although this buffer's lock is scripted to fail, so tests
  // can inspect a buffer that callers cannot lock.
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
  // Counts calls to IOSurfaceCreate: first is 1, second is 2, and the third returns null. The
  // fourth succeeds again, so the failure hits a single call. Were make_surface counted too,
  // second would be the one to fail.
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
  // Starts from a non-null pointer that must never be dereferenced, so the null seen afterwards
  // proves that the failing call cleared its output.
  CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(1);
  EXPECT_EQ(CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, first, nullptr, &buffer), -6661);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(live_count("CVPixelBuffer"), 0);

  // Arms a failure for the very next creation and then resets. That creation succeeding shows that
  // reset() drops a pending failure.
  inject_failures({.surface_create_nth = 1});
  reset();
  IOSurfaceRef after_reset = create(64, 64);
  EXPECT_NE(after_reset, nullptr);
  // reset() clears the scripts but leaves existing surfaces usable: first can be locked, unlocked
  // and wrapped in a buffer as usual.
  EXPECT_EQ(IOSurfaceLock(first, 0, &seed), KERN_SUCCESS);
  EXPECT_EQ(IOSurfaceUnlock(first, 0, &seed), KERN_SUCCESS);
  ASSERT_EQ(CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, first, nullptr, &buffer),
            kCVReturnSuccess);
  CVPixelBufferRelease(buffer);
  for (IOSurfaceRef surface : {first, fixture, second, fourth, after_reset}) CFRelease(surface);
}

}  // namespace
}  // namespace macos_sim
