// The encoder attachment over the simulated IOSurface, CoreVideo and VideoToolbox.
#include "encoder_attach.h"

#include <gtest/gtest.h>
#include <macos_sim/control.h>
#include <macos_sim/media.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../encoder-ring/test/media_test.h"
#include "objc.h"

namespace vistrel {
namespace {

namespace ring = kestav_encoder_ring;

// Both sides are even. The creation cases below include 1920x1081, with its odd height, among the
// sizes that are refused.
constexpr uint32_t W = 320;
constexpr uint32_t H = 180;

using ring::sim_media::inject;
using ring::sim_media::make_frame;
using ring::sim_media::PixelBuffer;
using ring::sim_media::Surface;

Surface make_nv12_surface() {
  return Surface(macos_sim::make_surface(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, W, H));
}

// The retain the attachment takes over, on top of the test's own.
IOSurfaceRef handed_over(const Surface& surface) {
  // Submitting consumes one retain per call, even when the attachment refuses the frame, so each
  // submission needs its own. Without this one the release would take the reference that `surface`
  // still owns.
  CFRetain(surface.get());
  return surface.get();
}

std::shared_ptr<EncoderAttachment> attach(uint32_t width = W, uint32_t height = H) {
  auto attachment =
      EncoderAttachment::try_new_with_frame_rate(width, height, ring::EncoderFrameRate{30, 1});
  // A fatal ASSERT only compiles in a function returning void, so a failed creation is recorded
  // here and the caller gets null.
  EXPECT_TRUE(attachment.has_value());
  return attachment ? *attachment : nullptr;
}

// baseline_ holds the live counts of IOSurface, CVPixelBuffer and VTPixelTransferSession, in that
// order. The tests compare against it instead of against zero.
class EncoderAttach : public ring::sim_media::MediaTest {};

struct CreationCase {
  uint32_t width;
  uint32_t height;
  EncoderAttachError error;
  std::string text;
};

TEST_F(EncoderAttach, CreationFailuresAndTheirTexts) {
  using E = EncoderAttachError;
  // A zero side is reported with both dimensions, and they appear in the text. The last two sizes
  // have no zero side and give the plain initialise failure, which carries no numbers.
  const CreationCase cases[] = {
      {0, 720, E{E::InvalidDimensions{0, 720}}, "encoder ring invalid dimensions 0x720"},
      {1280, 0, E{E::InvalidDimensions{1280, 0}}, "encoder ring invalid dimensions 1280x0"},
      {7681, 1080, E{E::InitialiseFailed{}}, "encoder ring initialise failed"},
      {1920, 1081, E{E::InitialiseFailed{}}, "encoder ring initialise failed"},
  };
  for (const CreationCase& c : cases) {
    auto attachment = EncoderAttachment::try_new_with_frame_rate(c.width, c.height, {30, 1});
    ASSERT_FALSE(attachment.has_value()) << c.width << "x" << c.height;
    EXPECT_EQ(attachment.error(), c.error);
    EXPECT_EQ(attachment.error().text(), c.text);
  }
  // Creation never gives this error in the cases above, so its text is checked on a value built by
  // hand.
  EXPECT_EQ(E{E::NotAttached{}}.text(), "encoder ring not attached");
}

TEST_F(EncoderAttach, FailedDestinationOrSurfaceReleasesWhatWasMade) {
  // The surfaces can be made here but wrapping one in a pixel buffer fails, so the creation has
  // surfaces to give back.
  inject([](macos_sim::MediaFailures& f) { f.create_with_iosurface = kCVReturnAllocationFailed; });
  EXPECT_EQ(EncoderAttachment::try_new_with_frame_rate(W, H, {30, 1}).error(),
            EncoderAttachError{EncoderAttachError::InitialiseFailed{}});
  // Equality over all the counts shows that the failed creation left no surface, pixel buffer or
  // session alive.
  EXPECT_EQ(ring::sim_media::media_counts(), baseline_);

  inject([](macos_sim::MediaFailures& f) {
    // The first failure is cleared in the same step. Otherwise wrapping would still fail and the
    // surface failure might never be reached.
    f.create_with_iosurface = 0;
    // This fails partway through the eight surfaces an attachment makes, so earlier ones already
    // exist and have to be released.
    f.surface_create_nth = 5;
  });
  EXPECT_EQ(EncoderAttachment::try_new_with_frame_rate(W, H, {30, 1}).error(),
            EncoderAttachError{EncoderAttachError::InitialiseFailed{}});
  EXPECT_EQ(ring::sim_media::media_counts(), baseline_);
}

TEST_F(EncoderAttach, CreatedAttachmentHoldsEightSlotsAndASession) {
  auto attachment = attach();
  EXPECT_TRUE(attachment->is_attached());
  EXPECT_EQ(attachment->dimensions(), std::make_pair(W, H));
  EXPECT_EQ(attachment->stats(), (EncoderAttachStats{0, 0, 0, 0}));
  // One surface and one destination pixel buffer exist for each of the eight slots, while a single
  // transfer session serves them all.
  EXPECT_EQ(macos_sim::live_count("IOSurface"), baseline_[0] + 8);
  EXPECT_EQ(macos_sim::live_count("CVPixelBuffer"), baseline_[1] + 8);
  EXPECT_EQ(macos_sim::live_count("VTPixelTransferSession"), baseline_[2] + 1);
  attachment->with_ring([&](const EncoderAttachment::Ring& r) {
    for (uint32_t slot = 0; slot < ring::NUM_SLOTS; ++slot) {
      // Pointer identity matters here: the destination buffer wraps the slot's own surface, so
      // what the transfer writes to the buffer is already in the ring and needs no second copy.
      EXPECT_EQ(CVPixelBufferGetIOSurface(attachment->destination(slot)),
                *r.backend().slot_iosurface_ptr(slot));
    }
  });
}

TEST_F(EncoderAttach, SeventhZeroCopyFramePushesOutTheFirst) {
  auto attachment = attach();
  // The vector keeps the test's own reference to every surface, so the counts can still be read
  // after the attachment has let go of its retain.
  std::vector<Surface> surfaces;
  for (int frame = 1; frame <= 7; ++frame) {
    surfaces.push_back(make_nv12_surface());
    ASSERT_TRUE(attachment->submit_external_surface(handed_over(surfaces.back()), frame * 1000));
  }

  // Sequences start at 1 and six frames fit in the queue. Submitting frame 7 evicts sequence 1,
  // leaving 2 to 7, and the second and third counters each move by one for it.
  EXPECT_EQ(attachment->queued_external_sequences(), (std::vector<uint64_t>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(attachment->stats(), (EncoderAttachStats{7, 1, 1, 0}));
  // The first frame's use count and retain are back; the queued ones keep theirs.
  EXPECT_EQ(IOSurfaceGetUseCount(surfaces[0].get()), 0);
  EXPECT_EQ(CFGetRetainCount(surfaces[0].get()), 1);
  EXPECT_EQ(IOSurfaceGetUseCount(surfaces[6].get()), 1);
  // One retain is the test's own and the other is the one handed over, which the attachment keeps
  // for as long as the frame is queued.
  EXPECT_EQ(CFGetRetainCount(surfaces[6].get()), 2);

  attachment.reset();  // the drop gives the queued frames back
  for (const Surface& surface : surfaces) {
    EXPECT_EQ(IOSurfaceGetUseCount(surface.get()), 0);
    EXPECT_EQ(CFGetRetainCount(surface.get()), 1);
  }
}

TEST_F(EncoderAttach, TwentyCopiesKeepThePtsOfTheLastEight) {
  auto attachment = attach();
  // One frame can serve all twenty submissions because each one copies its pixels into a slot and
  // does not queue the frame itself.
  PixelBuffer frame = make_frame(kCVPixelFormatType_32BGRA, W, H);
  for (int n = 1; n <= 20; ++n)
    ASSERT_TRUE(attachment->submit_with_blit(frame.get(), n * 16'667)) << n;

  EXPECT_EQ(attachment->stats(), (EncoderAttachStats{20, 0, 0, 0}));
  std::vector<PtsEntry> expected;
  // Eight slots remember eight timestamps: after 20 copies the oldest is sequence 20 - 8 + 1 = 13,
  // with a pts of 13 * 16667 = 216671. Entries come oldest first.
  for (uint64_t sequence = 13; sequence <= 20; ++sequence)
    expected.push_back({sequence, static_cast<int64_t>(sequence) * 16'667});
  EXPECT_EQ(attachment->recent_pts(), expected);
  attachment->with_ring([](const EncoderAttachment::Ring& r) {
    EXPECT_EQ(r.last_sequence(), 20u);
    EXPECT_EQ(r.drop_total(), 12u);  // the ring's own recycling, not a loss of the attachment
  });
}

// Each copy lands in the surface of the slot it reserved, converted as the transfer converts it.
TEST_F(EncoderAttach, CopyLandsInTheReservedSlotsSurface) {
  auto attachment = attach();
  // A second session, separate from the attachment's, computes the expected pixels, so the
  // comparison does not depend on the attachment's own path.
  auto session = ring::VtPixelTransfer::create();
  ASSERT_TRUE(session.has_value());
  // The source frames are kept because the loop further down converts them again.
  std::vector<PixelBuffer> frames;
  for (uint32_t phase = 1; phase <= 2; ++phase) {
    macos_sim::PixelBufferSpec spec;
    spec.format = kCVPixelFormatType_32BGRA;
    spec.width = W;
    spec.height = H;
    // A different phase for each frame makes the two pictures differ, so a copy that landed in the
    // other slot would be noticed.
    spec.pattern_phase = phase;
    frames.emplace_back(macos_sim::make_pixel_buffer(spec));
    ASSERT_TRUE(attachment->submit_with_blit(frames.back().get(), phase));
  }
  // A fresh ring hands out its slots in order from 0, so frame 0 is expected in slot 0 and frame 1
  // in slot 1.
  for (uint32_t slot = 0; slot < 2; ++slot) {
    PixelBuffer expected = make_frame(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, W, H);
    ASSERT_TRUE(session->transfer(frames[slot].get(), expected.get()));
    attachment->with_ring([&](const EncoderAttachment::Ring& r) {
      IOSurfaceRef surface = *r.backend().slot_iosurface_ptr(slot);
      // The biplanar 4:2:0 format has two planes, luma and interleaved chroma, and both have to
      // match.
      for (size_t plane = 0; plane < 2; ++plane) {
        EXPECT_EQ(macos_sim::read_surface_plane(surface, plane),
                  macos_sim::read_plane(expected.get(), plane))
            << "slot " << slot << " plane " << plane;
      }
    });
  }
}

TEST_F(EncoderAttach, WithoutSessionEveryCopyFails) {
  // A missing session does not fail creation. The attachment still comes up, and the error only
  // shows when a copy is submitted.
  inject([](macos_sim::MediaFailures& f) { f.transfer_session_create = kVTAllocationFailedErr; });
  auto attachment = attach();
  EXPECT_EQ(macos_sim::live_count("VTPixelTransferSession"), baseline_[2]);
  PixelBuffer frame = make_frame(kCVPixelFormatType_32BGRA, W, H);
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(attachment->submit_with_blit(frame.get(), n).error(),
              EncoderAttachError{EncoderAttachError::InitialiseFailed{}});
  }
  // The fourth counter takes the failed copies, one per call, while the submitted count stays at
  // zero.
  EXPECT_EQ(attachment->stats(), (EncoderAttachStats{0, 0, 0, 3}));
  EXPECT_TRUE(attachment->recent_pts().empty());
  attachment->with_ring([](const EncoderAttachment::Ring& r) {
    // No sequence number was used up and slot 0 is free, so the failures did not consume any of
    // the ring.
    EXPECT_EQ(r.last_sequence(), 0u);
    EXPECT_EQ(r.meta()[0].state, ring::SlotState::Free);
  });
}

TEST_F(EncoderAttach, FailedTransferReturnsItsSlotWithoutAGap) {
  auto attachment = attach();
  PixelBuffer frame = make_frame(kCVPixelFormatType_32BGRA, W, H);
  ASSERT_TRUE(attachment->submit_with_blit(frame.get(), 1));
  ASSERT_TRUE(attachment->submit_with_blit(frame.get(), 2));

  // Two good copies have filled slots 0 and 1 by now, so the failing transfer works on slot 2.
  inject([](macos_sim::MediaFailures& f) { f.transfer = kVTPixelTransferNotSupportedErr; });
  EXPECT_EQ(attachment->submit_with_blit(frame.get(), 3).error(),
            EncoderAttachError{EncoderAttachError::InitialiseFailed{}});
  attachment->with_ring([](const EncoderAttachment::Ring& r) {
    // The slot is free again with no sequence, but the second field stays at 1: it counts the
    // reservation that was abandoned.
    EXPECT_EQ(r.meta()[2], (ring::SlotMeta{0, 1, 0, ring::SlotState::Free}));
  });

  inject([](macos_sim::MediaFailures& f) { f.transfer = 0; });
  ASSERT_TRUE(attachment->submit_with_blit(frame.get(), 4));
  EXPECT_EQ(attachment->stats(), (EncoderAttachStats{3, 0, 0, 1}));
  // The frame with pts 3 was lost and took no sequence number, so sequence 3 belongs to the next
  // good frame, whose pts is 4.
  EXPECT_EQ(attachment->recent_pts(), (std::vector<PtsEntry>{{1, 1}, {2, 2}, {3, 4}}));
  attachment->with_ring([](const EncoderAttachment::Ring& r) {
    // The same slot is reserved again, which moves its second field from 1 to 2, and now it
    // carries sequence 3.
    EXPECT_EQ(r.meta()[2], (ring::SlotMeta{3, 2, 0, ring::SlotState::Submitted}));
  });
}

// A slot surface that cannot be locked refuses the reservation; one that cannot be unlocked
// refuses the commit and its slot stays reserved. Neither moves a counter.
TEST_F(EncoderAttach, RingFailuresFailTheCopyWithoutCounting) {
  auto attachment = attach();
  PixelBuffer frame = make_frame(kCVPixelFormatType_32BGRA, W, H);
  const EncoderAttachError failed{EncoderAttachError::InitialiseFailed{}};

  inject([](macos_sim::MediaFailures& f) { f.surface_lock = 5; });
  EXPECT_EQ(attachment->submit_with_blit(frame.get(), 1).error(), failed);
  // Locking works again, so this copy reserves slot 0 and only fails when the commit has to unlock
  // it.
  inject([](macos_sim::MediaFailures& f) {
    f.surface_lock = 0;
    f.surface_unlock = 5;
  });
  EXPECT_EQ(attachment->submit_with_blit(frame.get(), 2).error(), failed);
  EXPECT_EQ(attachment->stats(), (EncoderAttachStats{0, 0, 0, 0}));

  inject([](macos_sim::MediaFailures& f) { f.surface_unlock = 0; });
  ASSERT_TRUE(attachment->submit_with_blit(frame.get(), 3));
  attachment->with_ring([](const EncoderAttachment::Ring& r) {
    // Slot 0 is stuck in Filling, so the third copy goes to slot 1. It still gets sequence 1,
    // because the failed commit did not use a number.
    EXPECT_EQ(r.meta()[0].state, ring::SlotState::Filling);
    EXPECT_EQ(r.meta()[1], (ring::SlotMeta{1, 1, 0, ring::SlotState::Submitted}));
  });
  EXPECT_EQ(attachment->recent_pts(), (std::vector<PtsEntry>{{1, 3}}));
}

TEST_F(EncoderAttach, DetachGivesEveryQueuedFrameBackAndRefusesMore) {
  auto attachment = attach();
  std::vector<Surface> surfaces;
  for (int frame = 1; frame <= 5; ++frame) {
    surfaces.push_back(make_nv12_surface());
    ASSERT_TRUE(attachment->submit_external_surface(handed_over(surfaces.back()), frame));
  }
  attachment->detach();

  EXPECT_FALSE(attachment->is_attached());
  EXPECT_TRUE(attachment->queued_external_sequences().empty());
  for (const Surface& surface : surfaces) {
    EXPECT_EQ(IOSurfaceGetUseCount(surface.get()), 0);
    EXPECT_EQ(CFGetRetainCount(surface.get()), 1);
  }

  const EncoderAttachError not_attached{EncoderAttachError::NotAttached{}};
  Surface late = make_nv12_surface();
  // The refusal comes back as an error, yet the call has taken over the retain all the same. The
  // caller must not release it again.
  EXPECT_EQ(attachment->submit_external_surface(handed_over(late), 6).error(), not_attached);
  EXPECT_EQ(CFGetRetainCount(late.get()), 1);  // the handed-over retain was released
  EXPECT_EQ(IOSurfaceGetUseCount(late.get()), 0);
  PixelBuffer frame = make_frame(kCVPixelFormatType_32BGRA, W, H);
  EXPECT_EQ(attachment->submit_with_blit(frame.get(), 7).error(), not_attached);
  // The two refused submissions count neither as submitted nor as failed, so the five frames from
  // before the detach are all that shows.
  EXPECT_EQ(attachment->stats(), (EncoderAttachStats{5, 0, 0, 0}));
  // Detaching a second time is allowed and changes nothing.
  attachment->detach();
  EXPECT_FALSE(attachment->is_attached());
}

// The sample queue keeps submitting through its own reference while another thread detaches
// and drops the capture's; the last reference, and with it the drop, ends on the submitter.
TEST_F(EncoderAttach, DetachAndDropRaceSubmissions) {
  PixelBuffer bgra = make_frame(kCVPixelFormatType_32BGRA, W, H);
  PixelBuffer nv12_other_size =
      make_frame(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 160, 90);
  Surface surface = make_nv12_surface();

  for (int round = 0; round < 20; ++round) {
    auto attachment = attach();
    std::atomic<bool> started{false};
    std::thread sample_queue(
        [held = attachment, &started, &bgra, &nv12_other_size, &surface]() mutable {
          // The sample queue's work items run inside libdispatch's pool, and so does the drop.
          objc::AutoreleasePool pool;
          for (int n = 0; n < 60; ++n) {
            if (n == 4) started = true;
            (void)held->submit_external_surface(handed_over(surface), n);
            (void)held->submit_with_blit(n % 2 == 0 ? bgra.get() : nv12_other_size.get(), n);
          }
          held.reset();
        });
    while (!started) std::this_thread::yield();
    attachment->detach();
    attachment.reset();
    sample_queue.join();
    EXPECT_EQ(IOSurfaceGetUseCount(surface.get()), 0) << round;
    EXPECT_EQ(CFGetRetainCount(surface.get()), 1) << round;
  }
}

TEST(EncoderAttachDeathTest, ZeroFrameRateFaults) {
  // The threadsafe style runs the test binary afresh for the child process, so it does not inherit
  // a fork of a process that may have had other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)EncoderAttachment::try_new_with_frame_rate(W, H, {0, 1}),
               "frame rate numerator positive");
  EXPECT_DEATH((void)EncoderAttachment::try_new_with_frame_rate(W, H, {30, 0}),
               "frame rate denominator positive");
}

}  // namespace
}  // namespace vistrel
