/*
 * Checks the frame-sink handle's validation, its ownership counting and the mapping of sink
 * answers, and that the bus answers null for unregistered keys. A fake owner stands behind the C
 * function pointers and counts retains, releases and enqueues on its context. Each test starts
 * from a valid handle, changes at most what it is about, and then compares those counters. The
 * fake owner is declared before the references to it, so it outlives their final release.
 */
#include "kestav_screen_frame_bus/screen_frame_bus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace kestav_screen_frame_bus {
namespace {

// The sink owner's side: counts every call made on its context.
struct FakeOwner {
  int retains = 0;
  int releases = 0;
  int enqueues = 0;
  // The answer fake_enqueue gives next; a test may change it between calls.
  std::int32_t status = 1;
  std::vector<std::int64_t> pts;
};

void fake_retain(void* context) {
  static_cast<FakeOwner*>(context)->retains++;
}
void fake_release(void* context) {
  static_cast<FakeOwner*>(context)->releases++;
}
std::int32_t fake_enqueue(void* context, CVPixelBufferRef, std::uint32_t, std::uint32_t,
                          std::uint32_t, std::int64_t pts_us) {
  auto* owner = static_cast<FakeOwner*>(context);
  owner->enqueues++;
  owner->pts.push_back(pts_us);
  return owner->status;
}

// The carried words get the distinct values 1 to 5, so a copy that drops or swaps one of them
// differs from the original.
NativeScreenFrameSinkHandle valid_handle(FakeOwner& owner) {
  return NativeScreenFrameSinkHandle{
      .magic = NATIVE_SCREEN_FRAME_SINK_MAGIC,
      .abi_version = NATIVE_SCREEN_FRAME_SINK_ABI_VERSION,
      .context = &owner,
      .retain = fake_retain,
      .release = fake_release,
      .carried_word_0 = 1,
      .carried_word_1 = 2,
      .enqueue_mac_cv_pixel_buffer = fake_enqueue,
      .carried_word_2 = 3,
      .carried_word_3 = 4,
      .carried_word_4 = 5,
  };
}

TEST(RetainRef, RefusesUnsoundStructuresWithoutCallingAnything) {
  // Each case spoils exactly one field of an otherwise valid handle, so a refusal can only come
  // from that field.
  struct Case {
    const char* name;
    void (*spoil)(NativeScreenFrameSinkHandle&);
  };
  const Case cases[] = {
      {"magic bytes reversed", [](NativeScreenFrameSinkHandle& h) { h.magic = 0x48535846; }},
      {"abi version 1", [](NativeScreenFrameSinkHandle& h) { h.abi_version = 1; }},
      {"abi version 3", [](NativeScreenFrameSinkHandle& h) { h.abi_version = 3; }},
      {"null context", [](NativeScreenFrameSinkHandle& h) { h.context = nullptr; }},
      {"null retain", [](NativeScreenFrameSinkHandle& h) { h.retain = nullptr; }},
      {"null release", [](NativeScreenFrameSinkHandle& h) { h.release = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOwner owner;
    NativeScreenFrameSinkHandle handle = valid_handle(owner);
    c.spoil(handle);
    EXPECT_FALSE(NativeScreenFrameSinkHandle::retain_ref(&handle).has_value());
    // A refused structure must not be retained, since no reference would exist to release it.
    EXPECT_EQ(owner.retains, 0);
    EXPECT_EQ(owner.releases, 0);
  }
}

TEST(RetainRef, CopiesTheWholeStructureAndReleasesOnceAtTheLastReference) {
  FakeOwner owner;
  auto handle = std::make_unique<NativeScreenFrameSinkHandle>(valid_handle(owner));
  // Kept aside for the comparison after the source has been overwritten.
  NativeScreenFrameSinkHandle original = *handle;

  std::optional<NativeScreenFrameSinkHandleRef> copy =
      NativeScreenFrameSinkHandle::retain_ref(handle.get());
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(owner.retains, 1);

  // The caller may change or free its structure once the call has returned.
  std::memset(handle.get(), 0xA5, sizeof(*handle));
  handle.reset();
  // A byte comparison works here because two 4-byte fields and nine 8-byte fields fill the 80
  // bytes without padding.
  EXPECT_EQ(std::memcmp(&copy->raw(), &original, sizeof(original)), 0);

  // Moving into shared storage transfers the single retain; no second one is taken.
  auto shared = std::make_shared<NativeScreenFrameSinkHandleRef>(std::move(*copy));
  copy.reset();  // the moved-from copy owns nothing
  EXPECT_EQ(owner.releases, 0);
  // Stands for a holder that still uses the handle while the first one lets go. The release comes
  // only when this last reference is reset.
  auto in_flight = shared;
  shared.reset();
  EXPECT_EQ(owner.releases, 0);
  in_flight.reset();
  EXPECT_EQ(owner.retains, 1);
  EXPECT_EQ(owner.releases, 1);
}

TEST(RetainRef, OneStructureGivesIndependentCopies) {
  FakeOwner owner;
  NativeScreenFrameSinkHandle handle = valid_handle(owner);
  auto first = NativeScreenFrameSinkHandle::retain_ref(&handle);
  auto second = NativeScreenFrameSinkHandle::retain_ref(&handle);
  // Each call takes its own retain, so dropping one copy leaves the other valid.
  EXPECT_EQ(owner.retains, 2);
  first.reset();
  EXPECT_EQ(owner.releases, 1);
  second.reset();
  EXPECT_EQ(owner.releases, 2);
}

TEST(HandleEnqueue, MapsTheSinkStatus) {
  // Covers both accepted values and their neighbours on either side, including a negative one.
  const struct {
    std::int32_t status;
    FrameSinkOutcome outcome;
  } cases[] = {
      {1, FrameSinkOutcome::Accepted},  {2, FrameSinkOutcome::Coalesced},
      {0, FrameSinkOutcome::Rejected},  {3, FrameSinkOutcome::Rejected},
      {-1, FrameSinkOutcome::Rejected},
  };
  FakeOwner owner;
  NativeScreenFrameSinkHandle handle = valid_handle(owner);
  auto copy = NativeScreenFrameSinkHandle::retain_ref(&handle);
  ASSERT_TRUE(copy.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    owner.status = c.status;
    // The status doubles as the timestamp, so the list checked below proves which calls arrived
    // and in what order. A null pixel buffer will do because the fake ignores it.
    EXPECT_EQ(copy->enqueue_mac_cv_pixel_buffer(nullptr, 1920, 1080, 0x34323076, c.status),
              c.outcome);
  }
  EXPECT_EQ(owner.enqueues, 5);
  EXPECT_EQ(owner.pts, (std::vector<std::int64_t>{1, 2, 0, 3, -1}));
}

TEST(HandleEnqueue, WithoutEnqueueFunctionRejectsAndCallsNothing) {
  FakeOwner owner;
  NativeScreenFrameSinkHandle handle = valid_handle(owner);
  handle.enqueue_mac_cv_pixel_buffer = nullptr;
  auto copy = NativeScreenFrameSinkHandle::retain_ref(&handle);
  // A missing enqueue function does not make the handle invalid: it is still retained, and only
  // the frames are rejected.
  ASSERT_TRUE(copy.has_value());
  EXPECT_FALSE(copy->accepts_mac_cv_pixel_buffers());
  EXPECT_EQ(copy->enqueue_mac_cv_pixel_buffer(nullptr, 2, 2, 0x42475241, 0),
            FrameSinkOutcome::Rejected);
  EXPECT_EQ(owner.enqueues, 0);
}

TEST(GetSink, AnswersNoneForEveryKey) {
  for (const char* key : {"", "capture-1", "cap-video"}) {
    EXPECT_EQ(get_sink(key), nullptr);
  }
}

}  // namespace
}  // namespace kestav_screen_frame_bus
