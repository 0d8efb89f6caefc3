// Sequence logic of the input ring over a fake slot backend.
#include "kestav_encoder_ring/ring.h"

#include "kestav_encoder_ring/metal_iosurface.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestav_encoder_ring {
namespace {

// What a test makes the fake answer.
struct FakeControl {
  // Slots that answer Busy. The ring passes over them and tries another, whereas acquire_error
  // ends the reservation.
  std::vector<uint32_t> busy_slots;
  std::optional<RingBackendError> create_error;
  std::optional<RingBackendError> acquire_error;
  std::optional<RingBackendError> release_error;
  // Counts mark_consumed calls, which shows how often the ring told the backend that a frame was
  // given up.
  int consumed = 0;
};

// Keyed-mutex semantics without surfaces.
class FakeBackend {
 public:
  // The ring takes the backend by value, so sharing the control lets a test change the answers
  // after the ring has been built.
  explicit FakeBackend(std::shared_ptr<FakeControl> control) : control_(std::move(control)) {}

  // The handles carry ids 100 to 107 and a null surface, so sequence logic that touched a surface
  // would show up here. The requested size and format are ignored.
  BackendResult<std::vector<SlotHandleRef>> create_slots(uint32_t, uint32_t, uint8_t) {
    if (control_->create_error) return std::unexpected(*control_->create_error);
    std::vector<SlotHandleRef> handles;
    for (uint32_t slot = 0; slot < NUM_SLOTS; ++slot)
      handles.push_back(std::make_shared<IoSurfaceSlotHandle>(100 + slot, nullptr, slot));
    return handles;
  }
  // Each refusal comes before completion is cleared, and the injected ones come before the key is
  // compared, so a refused handle keeps its key and its completion.
  BackendResult<void> acquire_write(IoSurfaceSlotHandle& handle, uint64_t key) {
    for (uint32_t busy : control_->busy_slots)
      if (busy == handle.slot) return std::unexpected(RingBackendError{RingBackendError::Busy{}});
    if (control_->acquire_error) return std::unexpected(*control_->acquire_error);
    if (key != handle.key)
      return std::unexpected(RingBackendError{RingBackendError::KeyMismatch{key, handle.key}});
    // The exchange sets the flag and returns its old value in one step. An old value of true means
    // the slot is already held, and the flag then rightly stays true.
    if (handle.acquired.exchange(true))
      return std::unexpected(RingBackendError{RingBackendError::AlreadyAcquired{handle.slot}});
    handle.completed = false;
    return {};
  }
  BackendResult<void> release_write(IoSurfaceSlotHandle& handle, uint64_t new_key) {
    // Returns before anything changes, so the handle stays acquired under its old key. The
    // IOSurface backend differs here: its failed unlock clears the flag.
    if (control_->release_error) return std::unexpected(*control_->release_error);
    if (!handle.acquired.exchange(false))
      return std::unexpected(RingBackendError{RingBackendError::NotAcquired{handle.slot}});
    handle.key = new_key;
    handle.completed = true;
    return {};
  }
  void mark_consumed(IoSurfaceSlotHandle& handle) {
    ++control_->consumed;
    handle.completed = false;
  }
  bool poll_complete(const IoSurfaceSlotHandle& handle) const { return handle.completed; }

 private:
  std::shared_ptr<FakeControl> control_;
};

using FakeRing = EncoderInputRing<FakeBackend>;

// Members are built in the order declared, so control has to stand before ring, whose initialiser
// copies it.
struct RingFixture {
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  FakeRing ring{FakeBackend(control)};

  // ASSERT macros return from the function, which a constructor does not allow, so a failure is
  // recorded with EXPECT instead.
  RingFixture() { EXPECT_TRUE(ring.initialise(1920, 1080, 0).has_value()); }
};

// ---------------------------------------------------------------------------------------------
// One table for sequence numbers, recycling, skip counts and the heir.

enum class Op { Reserve, Commit, Cancel, ReserveCommit };

// One operation repeated a number of times. An expectation left empty is not checked, so a row
// states only what matters to its case.
struct Step {
  Op op;
  int times = 1;
  // Checked on the last repetition.
  std::optional<uint32_t> slot = {};
  std::optional<uint64_t> key = {};
  std::optional<uint64_t> sequence = {};
  // When set, each repetition must be refused as Full, and the last refusal must carry this total.
  std::optional<uint64_t> full_with_drop_total = {};
};

struct SlotExpectation {
  uint32_t slot;
  // Rows give sequence, key, skipped and state in that order: {21, 3, 2, Submitted} is frame 21 in
  // a slot whose key is 3, with two skipped frames charged to it.
  SlotMeta meta;
};

struct SequenceCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<SlotExpectation> slots;
  uint64_t drop_total;
  uint32_t pending_lag;
  // Checked against the number of commits as well, because numbers start at 1 and only a
  // successful commit uses one.
  uint64_t last_sequence;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.name;
}

class RingSequence : public testing::TestWithParam<SequenceCase> {};

// Works on either backend, so both must produce the same slots, keys and counts from one script.
// Reservations wait in a queue between steps, which lets a case fill all eight slots before it
// commits the first.
template <class Ring>
void run_script(Ring& ring, const SequenceCase& c) {
  std::deque<Reservation> held;  // commit and cancel take the oldest

  for (size_t index = 0; index < c.steps.size(); ++index) {
    const Step& step = c.steps[index];
    SCOPED_TRACE("step " + std::to_string(index));
    for (int n = 0; n < step.times; ++n) {
      const bool last = n + 1 == step.times;
      if (step.op == Op::Reserve || step.op == Op::ReserveCommit) {
        auto reserved = ring.reserve_skip_oldest();
        if (step.full_with_drop_total) {
          // Each repetition has to fail, but the total is compared only at the end: 35 refused
          // reservations finish with a total of 35.
          ASSERT_FALSE(reserved.has_value());
          if (last) {
            EXPECT_EQ(reserved.error(), (RingError{RingError::Full{*step.full_with_drop_total}}));
          }
          // Nothing was reserved, so there is nothing to queue or commit.
          continue;
        }
        ASSERT_TRUE(reserved.has_value()) << "repetition " << n;
        if (last && step.slot) {
          EXPECT_EQ(reserved->slot_index(), *step.slot);
        }
        if (last && step.key) {
          EXPECT_EQ(reserved->key(), *step.key);
        }
        held.push_back(std::move(*reserved));
      }
      if (step.op == Op::Commit || step.op == Op::ReserveCommit) {
        ASSERT_FALSE(held.empty());
        auto sequence = ring.commit(std::move(held.front()));
        // The front element has been moved from and must leave the queue before the next commit
        // takes the oldest.
        held.pop_front();
        ASSERT_TRUE(sequence.has_value());
        if (last && step.sequence) {
          EXPECT_EQ(*sequence, *step.sequence);
        }
      }
      if (step.op == Op::Cancel) {
        ASSERT_FALSE(held.empty());
        // Cancelling also raises the slot's key, though it uses no sequence number. In the cancel
        // case slot 1 goes from key 0 to 1 by the cancel and to 2 by the commit that follows,
        // which gets sequence 2.
        ASSERT_TRUE(ring.cancel(std::move(held.front())).has_value());
        held.pop_front();
      }
    }
  }

  for (const SlotExpectation& expected : c.slots) {
    // Only the slots a case lists are compared; the totals below cover the ring as a whole.
    const SlotMeta& meta = ring.meta()[expected.slot];
    EXPECT_EQ(meta, expected.meta)
        << "slot " << expected.slot << ": sequence " << meta.sequence << ", key " << meta.key
        << ", skipped " << meta.skipped << ", state " << slot_state_text(meta.state);
    // The key protocol: the backend's handle and the record agree.
    EXPECT_EQ(ring.handles()[expected.slot]->key, expected.meta.key) << "slot " << expected.slot;
  }
  EXPECT_EQ(ring.drop_total(), c.drop_total);
  EXPECT_EQ(ring.pending_lag(), c.pending_lag);
  EXPECT_EQ(ring.last_sequence(), c.last_sequence);
  EXPECT_EQ(ring.committed_total(), c.last_sequence);
}

TEST_P(RingSequence, OverFakeBackend) {
  RingFixture fixture;
  run_script(fixture.ring, GetParam());
}

// Repeats the table with real locking and key checks. A ring that offered a wrong key or reserved
// a held slot would get an error from this backend.
TEST_P(RingSequence, OverIoSurfaceBackend) {
  EncoderInputRing<MetalSharedTextureBackend> ring{MetalSharedTextureBackend()};
  ASSERT_TRUE(ring.initialise(64, 32, 0).has_value());
  run_script(ring, GetParam());
  // Submitted slots hold released frames; the slot being filled holds its surface locked.
  for (uint32_t slot = 0; slot < NUM_SLOTS; ++slot) {
    const SlotHandleRef& handle = ring.handles()[slot];
    const SlotState state = ring.meta()[slot].state;
    // Reservations still held by the script were dropped when it returned, yet their slots remain
    // Filling and acquired: only commit or cancel gives a slot back.
    EXPECT_EQ(ring.backend().poll_complete(*handle), state == SlotState::Submitted) << slot;
    EXPECT_EQ(handle->acquired.load(), state == SlotState::Filling) << slot;
  }
}

constexpr auto Free = SlotState::Free;
constexpr auto Filling = SlotState::Filling;
constexpr auto Submitted = SlotState::Submitted;

// Steps read operation, times, slot, key, sequence and Full total. With one commit per frame,
// frame n lands in slot (n - 1) mod 8 with key n / 8 rounded up, so frame 211 is in slot 2 with
// key 27. The reservation after it is the 212th; the first eight found free slots and each later
// one recycled a frame, which makes 204 drops. Refused reservations count as drops too. The cap of
// 30 applies to skipped and to the pending lag, not to the drop total.
INSTANTIATE_TEST_SUITE_P(
    Table, RingSequence,
    testing::Values(
        SequenceCase{"sequences_start_at_one_and_rise_by_one",
                     {{Op::ReserveCommit, 1, 0, 0, 1}, {Op::ReserveCommit, 2, 2, 0, 3}},
                     {{0, {1, 1, 0, Submitted}}, {2, {3, 1, 0, Submitted}}, {3, {0, 0, 0, Free}}},
                     0,
                     0,
                     3},
        SequenceCase{"cancel_uses_no_sequence_number",
                     {{Op::ReserveCommit},
                      {Op::Reserve, 1, 1, 0},
                      {Op::Cancel},
                      {Op::ReserveCommit, 1, 1, 1, 2}},
                     {{1, {2, 2, 0, Submitted}}},
                     0,
                     0,
                     2},
        SequenceCase{
            "ninth_reservation_recycles_the_oldest_slot",
            {{Op::ReserveCommit, 8, 7, 0, 8}, {Op::Reserve, 1, 0, 1}},
            {{0, {1, 1, 0, Filling}}, {7, {8, 1, 1, Submitted}}, {6, {7, 1, 0, Submitted}}},
            1,
            0,
            8},
        SequenceCase{
            "recycled_slot_recommitted_then_next_oldest_recycled",
            {{Op::ReserveCommit, 8}, {Op::ReserveCommit, 1, 0, 1, 9}, {Op::Reserve, 1, 1, 1}},
            {{0, {9, 2, 1, Submitted}}, {1, {2, 1, 0, Filling}}, {7, {8, 1, 1, Submitted}}},
            2,
            0,
            9},
        // Four losses while every slot is filling land on the first commit (sequence 1); when
        // that slot is recycled it passes its own frame plus those four to the newest.
        SequenceCase{"recycled_slot_with_four_skipped_passes_five_to_heir",
                     {{Op::Reserve, 8},
                      {Op::Reserve, 4, {}, {}, {}, 4},
                      {Op::Commit, 8, {}, {}, 8},
                      {Op::Reserve, 1, 0, 1}},
                     {{0, {1, 1, 0, Filling}}, {7, {8, 1, 5, Submitted}}},
                     5,
                     0,
                     8},
        // With one reservation and commit per frame, frame n ends with the count of frame
        // n - 7 plus one: 21 frames give the newest 2, 22 frames give 3, and it stops at 30.
        SequenceCase{"skip_counts_after_21_frames",
                     {{Op::ReserveCommit, 21}, {Op::Reserve}},
                     {{4, {21, 3, 2, Submitted}}},
                     14,
                     0,
                     21},
        SequenceCase{"skip_counts_after_22_frames",
                     {{Op::ReserveCommit, 22}, {Op::Reserve}},
                     {{5, {22, 3, 3, Submitted}}},
                     15,
                     0,
                     22},
        SequenceCase{"skip_counts_reach_30",
                     {{Op::ReserveCommit, 211}, {Op::Reserve}},
                     {{2, {211, 27, 30, Submitted}}},
                     204,
                     0,
                     211},
        SequenceCase{"skip_counts_stop_at_30",
                     {{Op::ReserveCommit, 400}, {Op::Reserve}},
                     {{7, {400, 50, 30, Submitted}}, {6, {399, 50, 30, Submitted}}},
                     393,
                     0,
                     400},
        SequenceCase{
            "all_filling_gives_full_and_pending_lag",
            {{Op::Reserve, 8}, {Op::Reserve, 1, {}, {}, {}, 1}, {Op::Commit, 1, {}, {}, 1}},
            {{0, {1, 1, 1, Submitted}}, {1, {0, 0, 0, Filling}}},
            1,
            0,
            1},
        SequenceCase{"pending_lag_stops_at_30",
                     {{Op::Reserve, 8}, {Op::Reserve, 35, {}, {}, {}, 35}},
                     {{0, {0, 0, 0, Filling}}},
                     35,
                     30,
                     0}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Errors.

TEST(RingErrors, OperationsBeforeInitialisationAreRefused) {
  auto control = std::make_shared<FakeControl>();
  FakeRing ring{FakeBackend(control)};
  // This handle belongs to no ring. Each call must report NotInitialised before it looks at the
  // slot, since there are no slot records yet.
  auto handle = std::make_shared<IoSurfaceSlotHandle>(1, nullptr, 0);
  const RingError not_initialised{RingError::NotInitialised{}};

  EXPECT_EQ(ring.reserve_skip_oldest().error(), not_initialised);
  EXPECT_EQ(ring.commit(Reservation(handle, 0, 0)).error(), not_initialised);
  EXPECT_EQ(ring.cancel(Reservation(handle, 0, 0)).error(), not_initialised);
  EXPECT_FALSE(ring.initialised());
}

TEST(RingErrors, FailedInitialisationPassesTheBackendErrorAndMayBeRetried) {
  auto control = std::make_shared<FakeControl>();
  const RingBackendError refused{RingBackendError::InvalidDimensions{0, 720}};
  control->create_error = refused;
  FakeRing ring{FakeBackend(control)};

  // The backend's error arrives wrapped in a RingError, and the ring keeps no slot records, so a
  // later attempt starts afresh.
  EXPECT_EQ(ring.initialise(0, 720, 0).error(), RingError{refused});
  EXPECT_FALSE(ring.initialised());
  EXPECT_TRUE(ring.meta().empty());

  control->create_error.reset();
  ASSERT_TRUE(ring.initialise(640, 480, 0).has_value());
  // A second initialise must change nothing: the size stays 640 by 480 instead of becoming 1280 by
  // 720.
  EXPECT_EQ(ring.initialise(1280, 720, 0).error(), RingError{RingError::AlreadyInitialised{}});
  EXPECT_EQ(ring.width(), 640u);
  EXPECT_EQ(ring.height(), 480u);
  EXPECT_EQ(ring.meta().size(), NUM_SLOTS);
}

TEST(RingErrors, CommitAndCancelCheckTheSlot) {
  RingFixture fixture;
  auto reserved = fixture.ring.reserve_skip_oldest();
  ASSERT_TRUE(reserved.has_value());
  // Copied before the reservation is moved into cancel, so that stale reservations for the same
  // slot can be built from it.
  SlotHandleRef handle = reserved->handle();
  ASSERT_TRUE(fixture.ring.cancel(std::move(*reserved)).has_value());

  // A stale reservation for the cancelled slot: the slot is Free again.
  EXPECT_EQ(fixture.ring.commit(Reservation(handle, 0, 0)).error(),
            (RingError{RingError::NotFilling{0, SlotState::Free}}));
  // The cancel raised the slot's key to 1 while this reservation carries 0. The answer is still
  // NotFilling, so the state is checked before the key, whose mismatch would be a fault.
  EXPECT_EQ(fixture.ring.cancel(Reservation(handle, 0, 0)).error(),
            (RingError{RingError::NotFilling{0, SlotState::Free}}));
  // Slot indices 8 to 15 pass the reservation's own check but lie outside the ring.
  EXPECT_EQ(fixture.ring.commit(Reservation(handle, 0, 9)).error(),
            RingError{RingError::SlotOutOfRange{}});
  EXPECT_EQ(fixture.ring.cancel(Reservation(handle, 0, 15)).error(),
            RingError{RingError::SlotOutOfRange{}});
}

TEST(RingErrors, BackendErrorsPassThroughUnchanged) {
  RingFixture fixture;
  const RingBackendError lock_failed{RingBackendError::Platform{SURFACE_LOCK_FAILED}};
  // An acquire error other than Busy ends the reservation at once. Slot 0 must remain Free, or the
  // failed attempt would take it out of use.
  fixture.control->acquire_error = lock_failed;
  EXPECT_EQ(fixture.ring.reserve_skip_oldest().error(), RingError{lock_failed});
  EXPECT_EQ(fixture.ring.meta()[0].state, SlotState::Free);

  fixture.control->acquire_error.reset();
  auto reserved = fixture.ring.reserve_skip_oldest();
  ASSERT_TRUE(reserved.has_value());
  const RingBackendError unlock_failed{RingBackendError::Platform{SURFACE_UNLOCK_FAILED}};
  // The failure is injected after the reservation, so the slot is already Filling when commit
  // tries to release it.
  fixture.control->release_error = unlock_failed;
  EXPECT_EQ(fixture.ring.commit(std::move(*reserved)).error(), RingError{unlock_failed});
  // The slot stays Filling and no sequence number was used.
  EXPECT_EQ(fixture.ring.meta()[0], (SlotMeta{0, 0, 0, SlotState::Filling}));
  EXPECT_EQ(fixture.ring.last_sequence(), 0u);
}

TEST(RingErrors, BusySlotsAreSkippedAndAllBusyIsFull) {
  RingFixture fixture;
  fixture.control->busy_slots = {0, 1};
  auto reserved = fixture.ring.reserve_skip_oldest();
  ASSERT_TRUE(reserved.has_value());
  // Slots 0 and 1 are passed over without counting as drops, which is why the refusal below
  // reports a total of 1.
  EXPECT_EQ(reserved->slot_index(), 2u);

  // Slot 2 is missing from the list because the first reservation still holds it. Seven busy slots
  // and one Filling leave nothing to reserve or recycle, so the lost frame waits in the pending
  // lag for the next commit.
  fixture.control->busy_slots = {0, 1, 3, 4, 5, 6, 7};
  EXPECT_EQ(fixture.ring.reserve_skip_oldest().error(), (RingError{RingError::Full{1}}));
  EXPECT_EQ(fixture.ring.pending_lag(), 1u);
}

// Recycling happens before the new acquire and is not undone when that fails. The oldest frame is
// lost either way, so its drop must stay counted.
TEST(RingErrors, BackendErrorAfterRecyclingKeepsTheRecycling) {
  RingFixture fixture;
  for (int frame = 0; frame < 8; ++frame) {
    auto reserved = fixture.ring.reserve_skip_oldest();
    ASSERT_TRUE(reserved.has_value());
    ASSERT_TRUE(fixture.ring.commit(std::move(*reserved)).has_value());
  }
  // All eight slots are Submitted by now, so the next reservation has to recycle slot 0 before it
  // meets this error.
  fixture.control->acquire_error =
      RingBackendError{RingBackendError::Platform{SURFACE_LOCK_FAILED}};
  EXPECT_FALSE(fixture.ring.reserve_skip_oldest().has_value());
  // The slot keeps sequence 1 and key 1 from its old frame. The key must stay, because the next
  // acquire has to match the one the backend holds.
  EXPECT_EQ(fixture.ring.meta()[0], (SlotMeta{1, 1, 0, SlotState::Free}));
  // The newest frame, in slot 7, inherits the loss: 0 skipped from the recycled slot plus 1 for
  // its own frame.
  EXPECT_EQ(fixture.ring.meta()[7].skipped, 1u);
  EXPECT_EQ(fixture.ring.drop_total(), 1u);
  EXPECT_EQ(fixture.control->consumed, 1);
}

// ---------------------------------------------------------------------------------------------
// Faults: an equality check prints both values, states by their text forms.

TEST(RingFaultsDeathTest, KeyMismatchPrintsBothKeys) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RingFixture fixture;
  auto reserved = fixture.ring.reserve_skip_oldest();
  ASSERT_TRUE(reserved.has_value());
  SlotHandleRef handle = reserved->handle();
  // The slot's key is 0 and the forged reservation carries 5. The death statement runs in another
  // process, so here the slot is still Filling when the cancel check below uses it.
  EXPECT_DEATH((void)fixture.ring.commit(Reservation(handle, 5, 0)),
               "reservation key matches slot.*left: 0.*right: 5");
  EXPECT_DEATH((void)fixture.ring.cancel(Reservation(handle, 5, 0)),
               "cancel: reservation key matches slot.*left: 0.*right: 5");
}

TEST(RingFaultsDeathTest, ImplausibleReservationsFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto handle = std::make_shared<IoSurfaceSlotHandle>(1, nullptr, 0);
  // Index 16 is the first one refused; 15 still passes this check and is left to the ring.
  EXPECT_DEATH((void)Reservation(handle, 0, 16).slot_index(), "slot_index within max");
  // The index is valid here, so only the key check can stop the call.
  EXPECT_DEATH((void)Reservation(handle, UINT64_MAX, 0).slot_index(), "reservation key plausible");
  auto control = std::make_shared<FakeControl>();
  FakeRing ring{FakeBackend(control)};
  // Reaching for the backend too early is a fault, unlike a reservation made too early, which
  // returns NotInitialised.
  EXPECT_DEATH((void)ring.backend(), "backend access requires init");
}

// Failed slot comparisons print these names, so the expected text is spelled out for each state.
TEST(SlotStateText, NamesEveryState) {
  EXPECT_EQ(slot_state_text(SlotState::Free), "Free");
  EXPECT_EQ(slot_state_text(SlotState::Filling), "Filling");
  EXPECT_EQ(slot_state_text(SlotState::Submitted), "Submitted");
  EXPECT_EQ(slot_state_text(SlotState::Dispatched), "Dispatched");
}

}  // namespace
}  // namespace kestav_encoder_ring
