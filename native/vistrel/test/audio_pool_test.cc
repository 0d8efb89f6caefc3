/*
 * Exercises the audio slot pool: creation limits, leasing order, appending, and how long a lease
 * keeps its slot and pool alive. The single-threaded behaviours sit in a table of named checks
 * that one test walks through, and a second test passes leases from one thread to another. Many
 * checks end a lease by scope or reset and then read the pool's shared counters, so where a lease
 * is destroyed matters as much as the calls made on it.
 */
#include "audio_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vistrel {
namespace {

using audio_pool_error::FrameOverflow;
using audio_pool_error::InvalidCapacity;
using audio_pool_error::SlotTooLarge;
using audio_pool_error::ZeroBytesPerSlot;

MacAudioFramePool capture_pool() {
  auto pool = MacAudioFramePool::create(MAC_AUDIO_POOL_CAP, MAX_FRAME_BYTES_PER_SLOT);
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

std::vector<std::uint8_t> bytes_of(std::size_t len, std::uint8_t value) {
  return std::vector<std::uint8_t>(len, value);
}

// Each check returns void, so a failed ASSERT inside one leaves only that check and the loop goes
// on to the next case.
struct PoolCase {
  const char* name;
  std::function<void()> check;
};

const PoolCase POOL_CASES[] = {
    {"creation checks its arguments in order",
     [] {
       EXPECT_EQ(MacAudioFramePool::create(0, 8192).error(), AudioPoolError(InvalidCapacity{}));
       // Both arguments are bad here, and the capacity error wins because capacity is checked
       // first.
       EXPECT_EQ(MacAudioFramePool::create(0, 0).error(), AudioPoolError(InvalidCapacity{}));
       EXPECT_EQ(MacAudioFramePool::create(16, 0).error(), AudioPoolError(ZeroBytesPerSlot{}));
       EXPECT_EQ(MacAudioFramePool::create(16, 8193).error(), AudioPoolError(SlotTooLarge{8193}));
       // 2^32 is one more than 32 bits can hold; the slot size of 1 is valid, so the capacity
       // alone is refused.
       EXPECT_EQ(MacAudioFramePool::create(std::size_t{1} << 32, 1).error(),
                 AudioPoolError(InvalidCapacity{}));
       EXPECT_TRUE(MacAudioFramePool::create(16, 8192).has_value());
       EXPECT_TRUE(MacAudioFramePool::create(1, 1).has_value());
     }},
    {"slots are leased last in, first out",
     [] {
       MacAudioFramePool pool = capture_pool();
       std::optional<PooledMacAudioFrame> first = pool.try_acquire();
       ASSERT_TRUE(first.has_value());
       EXPECT_EQ(first->slot_index(), 15u);
       {
         // This lease ends with the scope, putting slot 14 back while 15 is still out. Returning
         // 15 afterwards puts it on top, so the next lease gets 15 again.
         auto second = pool.try_acquire();
         EXPECT_EQ(second->slot_index(), 14u);
       }
       first.reset();
       EXPECT_EQ(pool.try_acquire()->slot_index(), 15u);
       // The third lease is the temporary in the line above, which was given back at the end of
       // that statement.
       EXPECT_EQ(pool.inner->acquired_total, 3u);
       EXPECT_EQ(pool.inner->released_total, 3u);
       EXPECT_EQ(pool.inner->in_use, 0u);
     }},
    {"an exhausted pool answers none and counts it",
     [] {
       MacAudioFramePool pool = capture_pool();
       std::vector<PooledMacAudioFrame> leases;
       for (std::size_t i = 0; i < MAC_AUDIO_POOL_CAP; ++i) leases.push_back(*pool.try_acquire());
       EXPECT_FALSE(pool.try_acquire().has_value());
       // The refused attempt raises this counter only; in_use stays at the 16 leases held.
       EXPECT_EQ(pool.inner->exhausted_total, 1u);
       EXPECT_EQ(pool.inner->in_use, 16u);
       leases.pop_back();
       EXPECT_TRUE(pool.try_acquire().has_value());
     }},
    {"a full slot refuses one more byte and keeps its length",
     [] {
       MacAudioFramePool pool = capture_pool();
       auto lease = pool.try_acquire();
       EXPECT_EQ(lease->capacity(), 8192u);
       EXPECT_TRUE(lease->append({}).has_value());
       EXPECT_EQ(lease->filled_len(), 0u);
       EXPECT_TRUE(lease->append(bytes_of(8192, 7)).has_value());
       // The error carries the length the append would have reached, 8192 + 1 = 8193, and then the
       // capacity.
       EXPECT_EQ(lease->append(bytes_of(1, 7)).error(), AudioPoolError(FrameOverflow{8193, 8192}));
       EXPECT_EQ(lease->filled_len(), 8192u);
     }},
    {"appends land behind each other; an overflowing one copies nothing",
     [] {
       auto pool = MacAudioFramePool::create(1, 8);
       auto lease = pool->try_acquire();
       EXPECT_TRUE(lease->append(bytes_of(3, 1)).has_value());
       EXPECT_TRUE(lease->append(bytes_of(2, 2)).has_value());
       // Five of the eight bytes are filled, so four more would make nine; the append is refused
       // whole, not cut to the three that fit.
       EXPECT_FALSE(lease->append(bytes_of(4, 9)).has_value());
       const std::uint8_t* p = lease->as_mut_ptr();
       // Reads past the filled length on purpose: the three trailing zeros show that none of the
       // refused bytes were written.
       EXPECT_EQ(std::vector<std::uint8_t>(p, p + 8),
                 (std::vector<std::uint8_t>{1, 1, 1, 2, 2, 0, 0, 0}));
     }},
    {"a slot leased again keeps its old bytes and starts empty",
     [] {
       auto pool = MacAudioFramePool::create(1, 4);
       {
         auto lease = pool->try_acquire();
         ASSERT_TRUE(lease->append(bytes_of(4, 0xAB)).has_value());
         lease->header().frames = 9;
       }
       auto again = pool->try_acquire();
       EXPECT_EQ(again->filled_len(), 0u);
       EXPECT_EQ(again->header().frames, 0u);
       // The old byte is still there although the filled length is 0, so a reader has to go by
       // filled_len and not by the slot's contents.
       EXPECT_EQ(again->as_mut_ptr()[3], 0xAB);
     }},
    {"a lease keeps its pool alive after the handle is gone",
     [] {
       std::optional<MacAudioFramePool> pool = capture_pool();
       // A weak pointer sees when the pool is freed without keeping it alive itself.
       std::weak_ptr<MacAudioFramePoolInner> watch = pool->inner;
       std::optional<PooledMacAudioFrame> lease = pool->try_acquire();
       pool.reset();
       ASSERT_FALSE(watch.expired());
       ASSERT_TRUE(lease->append(bytes_of(8192, 3)).has_value());
       EXPECT_EQ(lease->as_mut_ptr()[8191], 3);
       EXPECT_EQ(watch.lock()->in_use, 1u);
       lease.reset();
       EXPECT_TRUE(watch.expired());
     }},
    {"a lease handed over as a pointer holds its slot and pool until taken back",
     [] {
       std::optional<MacAudioFramePool> pool = capture_pool();
       std::weak_ptr<MacAudioFramePoolInner> watch = pool->inner;
       std::optional<PooledMacAudioFrame> lease = pool->try_acquire();
       ASSERT_TRUE(lease->append(bytes_of(5, 4)).has_value());
       lease->header().frames = 7;
       // Ownership moves into the raw pointer, and from_raw has to take it back or the slot and
       // the pool would never be released.
       void* raw = std::move(*lease).into_raw();
       lease.reset();  // handed over: nothing to give back here
       pool.reset();
       ASSERT_FALSE(watch.expired());
       EXPECT_EQ(watch.lock()->in_use, 1u);
       {
         // The lease rebuilt here is the last owner, so leaving this scope returns the slot and
         // frees the pool.
         const PooledMacAudioFrame back = PooledMacAudioFrame::from_raw(raw);
         EXPECT_EQ(back.filled_len(), 5u);
         EXPECT_EQ(back.header().frames, 7u);
       }
       EXPECT_TRUE(watch.expired());
     }},
    {"a moved lease gives its slot back once",
     [] {
       MacAudioFramePool pool = capture_pool();
       std::optional<PooledMacAudioFrame> lease = pool.try_acquire();
       PooledMacAudioFrame moved = std::move(*lease);
       // Destroying the moved-from lease must give nothing back; the slot now belongs to moved,
       // which is why one stays in use.
       lease.reset();
       EXPECT_EQ(pool.inner->in_use, 1u);
       EXPECT_EQ(pool.inner->released_total, 0u);
     }},
};

TEST(MacAudioFramePool, Cases) {
  for (const PoolCase& c : POOL_CASES) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// The sample queue leases and fills slots while the JavaScript thread gives them back.
TEST(MacAudioFramePool, LeasesAndReturnsOnTwoThreads) {
  MacAudioFramePool pool = capture_pool();
  std::mutex handoff_lock;
  std::condition_variable handoff;
  std::deque<PooledMacAudioFrame> queued;  // guarded by handoff_lock
  constexpr int FRAMES = 2000;
  std::atomic<int> returned{0};

  std::thread javascript([&] {
    while (returned < FRAMES) {
      std::unique_lock lock(handoff_lock);
      // The predicate covers spurious wake-ups and a notify that came before the wait.
      handoff.wait(lock, [&] { return !queued.empty(); });
      PooledMacAudioFrame frame = std::move(queued.front());
      queued.pop_front();
      // Unlocked before the bytes are read, so the other thread can queue more frames during the
      // check.
      lock.unlock();
      const std::uint8_t* bytes = frame.as_mut_ptr();
      // Each frame is filled with one value, so differing first and last bytes would mean that two
      // frames had shared a slot.
      EXPECT_EQ(bytes[0], bytes[frame.filled_len() - 1]);
      ++returned;
    }
  });
  int leased = 0;
  while (leased < FRAMES) {
    std::optional<PooledMacAudioFrame> slot = pool.try_acquire();
    // Sixteen slots serve 2000 frames, so running out is expected here; the loop yields and tries
    // again without advancing the count.
    if (!slot) {
      std::this_thread::yield();
      continue;
    }
    // The mark wraps at 256, so frame 300 is filled with 44.
    const auto mark = static_cast<std::uint8_t>(leased);
    ASSERT_TRUE(slot->append(bytes_of(64, mark)).has_value());
    {
      std::lock_guard lock(handoff_lock);
      queued.push_back(std::move(*slot));
    }
    handoff.notify_one();
    ++leased;
  }
  // The counters are read only after the join, because a frame's slot goes back after returned has
  // been raised, when the loop body ends.
  javascript.join();
  EXPECT_EQ(pool.inner->in_use, 0u);
  EXPECT_EQ(pool.inner->acquired_total, static_cast<std::uint64_t>(FRAMES));
  EXPECT_EQ(pool.inner->released_total, static_cast<std::uint64_t>(FRAMES));
  EXPECT_EQ(pool.inner->free.size(), MAC_AUDIO_POOL_CAP);
}

}  // namespace
}  // namespace vistrel
