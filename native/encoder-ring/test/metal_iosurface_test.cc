// The IOSurface slot backend over the simulated IOSurface.
#include "kestav_encoder_ring/metal_iosurface.h"

#include <gtest/gtest.h>
#include <macos_sim/control.h>
#include <macos_sim/media.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "kestav_encoder_ring/ring.h"
#include "media_test.h"

namespace kestav_encoder_ring {
namespace {

using sim_media::inject;

// Inherits the count check in TearDown, so a slot surface that outlives its backend fails the test
// that made it.
class SlotBackend : public sim_media::MediaTest {};

struct SizeCase {
  std::string name;
  uint32_t width;
  uint32_t height;
  uint8_t format;
  std::optional<RingBackendError> error;  // none: eight slots are made
};

// GoogleTest finds this function by the argument's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class SlotBounds : public SlotBackend, public testing::WithParamInterface<SizeCase> {};

// Run through the ring, which hands the backend's refusal on unchanged.
TEST_P(SlotBounds, CreateSlotsChecksSizeAndFormat) {
  const SizeCase& c = GetParam();
  {
    EncoderInputRing<MetalSharedTextureBackend> ring{MetalSharedTextureBackend()};
    auto initialised = ring.initialise(c.width, c.height, c.format);
    // A refusal must leave nothing behind: the ring stays uninitialised and no surface is alive
    // while the ring itself still exists.
    if (c.error) {
      ASSERT_FALSE(initialised.has_value());
      EXPECT_EQ(initialised.error(), RingError{*c.error});
      EXPECT_FALSE(ring.initialised());
      EXPECT_EQ(macos_sim::live_count("IOSurface"), baseline_[0]);
      return;
    }
    ASSERT_TRUE(initialised.has_value());
    // baseline_[0] is the IOSurface count from before the test, so the difference is what this
    // ring made.
    EXPECT_EQ(macos_sim::live_count("IOSurface"), baseline_[0] + NUM_SLOTS);
    std::set<uint64_t> ids;
    for (uint32_t slot = 0; slot < NUM_SLOTS; ++slot) {
      const auto surface = ring.backend().slot_iosurface_ptr(slot);
      ASSERT_TRUE(surface.has_value());
      EXPECT_EQ(IOSurfaceGetWidth(*surface), c.width);
      EXPECT_EQ(IOSurfaceGetHeight(*surface), c.height);
      EXPECT_EQ(IOSurfaceGetPixelFormat(*surface), NV12_VIDEO_RANGE);
      // IOSurface knows no pixel formats: the planes are those the slot's plane info describes.
      ASSERT_EQ(IOSurfaceGetPlaneCount(*surface), 2u);
      EXPECT_EQ(IOSurfaceGetWidthOfPlane(*surface, 0), c.width);
      EXPECT_EQ(IOSurfaceGetHeightOfPlane(*surface, 0), c.height);
      // Chroma has half the luma resolution in both directions. An odd width rounds up, so 1281
      // gives 641 samples; the height needs no rounding because odd heights are refused.
      EXPECT_EQ(IOSurfaceGetWidthOfPlane(*surface, 1), (c.width + 1) / 2);
      EXPECT_EQ(IOSurfaceGetHeightOfPlane(*surface, 1), c.height / 2);
      // Each chroma sample is a pair of bytes, so a width of 1281 needs at least 1282 bytes a row.
      // The surface may pad its rows, hence no exact match.
      EXPECT_GE(IOSurfaceGetBytesPerRowOfPlane(*surface, 1), (c.width + 1) / 2 * 2);
      const auto* luma = static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(*surface, 0));
      const auto* chroma = static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(*surface, 1));
      // Chroma must begin after the last luma row, counted in padded rows, or writing one plane
      // would overwrite the other.
      EXPECT_GE(chroma - luma,
                static_cast<ptrdiff_t>(IOSurfaceGetBytesPerRowOfPlane(*surface, 0) * c.height));
      const IoSurfaceSlotHandle& handle = *ring.handles()[slot];
      EXPECT_EQ(handle.iosurface, *surface);
      EXPECT_EQ(handle.iosurface_id, IOSurfaceGetID(*surface));
      EXPECT_EQ(handle.slot, slot);
      ids.insert(handle.iosurface_id);
    }
    // A set drops duplicates, so a full count shows that no two slots share a surface.
    EXPECT_EQ(ids.size(), NUM_SLOTS);
  }
  // Dropping the ring releases every slot surface (checked in TearDown).
}

using E = RingBackendError;

// The limits are inclusive: 7680 by 4320 passes and a width of 7681 does not. The height case uses
// 4322 because 4321 is odd and would be refused for that reason alone.
INSTANTIATE_TEST_SUITE_P(
    Table, SlotBounds,
    testing::Values(
        SizeCase{"largest", 7680, 4320, 0, std::nullopt},
        SizeCase{"odd_width", 1281, 720, 0, std::nullopt},
        SizeCase{"width_above_limit", 7681, 1080, 0, E{E::InvalidDimensions{7681, 1080}}},
        SizeCase{"height_above_limit", 1920, 4322, 0, E{E::InvalidDimensions{1920, 4322}}},
        SizeCase{"zero_width", 0, 720, 0, E{E::InvalidDimensions{0, 720}}},
        SizeCase{"zero_height", 1920, 0, 0, E{E::InvalidDimensions{1920, 0}}},
        // NV12 needs an even height; refused as a size, not a fault.
        SizeCase{"odd_height", 1920, 1081, 0, E{E::InvalidDimensions{1920, 1081}}},
        SizeCase{"other_format", 1920, 1080, 1, E{E::UnsupportedFormat{1}}}),
    [](const testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// A slot is acquired with the key of its last release and released with a new one, so slot 3 goes
// from key 0 to 1 to 2. The refused calls in between must change neither the key nor the acquired
// flag.
TEST_F(SlotBackend, KeyProtocol) {
  MetalSharedTextureBackend backend;
  auto handles = backend.create_slots(64, 32, 0);
  ASSERT_TRUE(handles.has_value());
  IoSurfaceSlotHandle& slot3 = *(*handles)[3];
  IOSurfaceRef surface = *backend.slot_iosurface_ptr(3);

  ASSERT_TRUE(backend.acquire_write(slot3, 0).has_value());
  // The surface stays locked from acquire to release. The refused second acquire must not lock it
  // again, which the depth of 0 after one release confirms.
  EXPECT_EQ(macos_sim::surface_lock_depth(surface), 1u);
  EXPECT_EQ(backend.acquire_write(slot3, 0).error(), E{E::AlreadyAcquired{3}});

  ASSERT_TRUE(backend.release_write(slot3, 1).has_value());
  EXPECT_EQ(macos_sim::surface_lock_depth(surface), 0u);
  EXPECT_EQ(slot3.key, 1u);
  EXPECT_TRUE(backend.poll_complete(slot3));
  // The slot is no longer held, so this release is refused before its key is stored: the key stays
  // 1 and does not become 2.
  EXPECT_EQ(backend.release_write(slot3, 2).error(), E{E::NotAcquired{3}});
  EXPECT_EQ(slot3.key, 1u);

  // The release moved the key to 1, so key 0 is stale. The error names the offered key first and
  // the slot's key second.
  EXPECT_EQ(backend.acquire_write(slot3, 0).error(), (E{E::KeyMismatch{0, 1}}));
  EXPECT_FALSE(slot3.acquired.load());
  ASSERT_TRUE(backend.acquire_write(slot3, 1).has_value());
  EXPECT_FALSE(backend.poll_complete(slot3));  // an acquisition clears it
  ASSERT_TRUE(backend.release_write(slot3, 2).has_value());
  // Consuming the frame clears completion as well, without a new acquisition.
  backend.mark_consumed(slot3);
  EXPECT_FALSE(backend.poll_complete(slot3));

  // Another handle over the same slot cannot take it twice either.
  EXPECT_EQ(backend.release_write(*(*handles)[0], 1).error(), E{E::NotAcquired{0}});
}

TEST_F(SlotBackend, LockAndUnlockFailuresLeaveTheSlotReleased) {
  MetalSharedTextureBackend backend;
  auto handles = backend.create_slots(64, 32, 0);
  ASSERT_TRUE(handles.has_value());
  IoSurfaceSlotHandle& slot = *(*handles)[0];

  // A failed lock must give the acquired flag back, otherwise the acquire further down would
  // report AlreadyAcquired.
  inject([](macos_sim::MediaFailures& f) { f.surface_lock = 5; });
  EXPECT_EQ(backend.acquire_write(slot, 0).error(), E{E::Platform{"IOSurfaceLock failed"}});
  EXPECT_FALSE(slot.acquired.load());

  inject([](macos_sim::MediaFailures& f) {
    f.surface_lock = 0;
    f.surface_unlock = 5;
  });
  // A failed unlock still gives up the slot, but the frame does not count as written: the key
  // stays 0 instead of becoming 1 and completion stays unset.
  ASSERT_TRUE(backend.acquire_write(slot, 0).has_value());
  EXPECT_EQ(backend.release_write(slot, 1).error(), E{E::Platform{"IOSurfaceUnlock failed"}});
  EXPECT_FALSE(slot.acquired.load());
  EXPECT_EQ(slot.key, 0u);
  EXPECT_FALSE(slot.completed);
}

TEST_F(SlotBackend, SlotSurfacesAreReachableOnlyAfterCreation) {
  MetalSharedTextureBackend backend;
  // The bound is inclusive, so the first index past the last slot is asked for too.
  for (uint32_t slot = 0; slot <= NUM_SLOTS; ++slot)
    EXPECT_FALSE(backend.slot_iosurface_ptr(slot).has_value()) << slot;
  ASSERT_TRUE(backend.create_slots(64, 32, 0).has_value());
  EXPECT_TRUE(backend.slot_iosurface_ptr(7).has_value());
  EXPECT_FALSE(backend.slot_iosurface_ptr(8).has_value());
}

TEST_F(SlotBackend, FailedThirdSurfaceReleasesTheFirstTwo) {
  MetalSharedTextureBackend backend;
  // The failure strikes the third creation only. The retry below begins with a later one and gets
  // all its surfaces without the injection being cleared.
  inject([](macos_sim::MediaFailures& f) { f.surface_create_nth = 3; });
  EXPECT_EQ(backend.create_slots(640, 480, 0).error(), E{E::Platform{"IOSurfaceCreate failed"}});
  EXPECT_EQ(macos_sim::live_count("IOSurface"), baseline_[0]);
  EXPECT_FALSE(backend.slot_iosurface_ptr(0).has_value());

  // Nothing was kept, so the slots can still be made.
  ASSERT_TRUE(backend.create_slots(640, 480, 0).has_value());
  EXPECT_EQ(macos_sim::live_count("IOSurface"), baseline_[0] + NUM_SLOTS);
}

// Called directly, create_nv12 reports a null surface in its own words; create_slots reports the
// same failure as "IOSurfaceCreate failed".
TEST_F(SlotBackend, Nv12SurfaceCreationFailureIsAValue) {
  inject([](macos_sim::MediaFailures& f) { f.surface_create_nth = 1; });
  auto surface = OwnedIoSurface::create_nv12(64, 32);
  ASSERT_FALSE(surface.has_value());
  EXPECT_EQ(surface.error(), E{E::Platform{"IOSurfaceCreate returned null"}});
}

using SlotBackendDeathTest = SlotBackend;

TEST_F(SlotBackendDeathTest, BrokenInvariantsFault) {
  // The threadsafe style runs each death statement in a freshly started process, so it does not
  // depend on threads of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An odd height is a fault here, while create_slots turns it away earlier as InvalidDimensions.
  EXPECT_DEATH((void)OwnedIoSurface::create_nv12(64, 31), "create_nv12 height positive and even");
  EXPECT_DEATH((void)OwnedIoSurface::create_nv12(0, 32), "create_nv12 width positive");
  EXPECT_DEATH(
      {
        MetalSharedTextureBackend backend;
        (void)backend.create_slots(64, 32, 0);
        (void)backend.create_slots(64, 32, 0);
      },
      "slots created once");
  // The handle is made by hand and names slot 0, but this backend has created no surface that it
  // could lock.
  EXPECT_DEATH(
      {
        MetalSharedTextureBackend backend;
        IoSurfaceSlotHandle handle(1, nullptr, 0);
        (void)backend.acquire_write(handle, 0);
      },
      "slots must exist before acquire");
}

}  // namespace
}  // namespace kestav_encoder_ring
