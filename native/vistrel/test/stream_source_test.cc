#include "stream_source.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include <macos_sim/control.h>

#include "audio_pool.h"
#include "capture.h"
#include "objc.h"

namespace vistrel {
namespace {

// Counts what the shared allocation of a CaptureInner still holds: it is given back only when
// the last strong and the last weak reference are gone.
size_t allocations_alive = 0;

template <class T>
struct CountingAllocator {
  using value_type = T;
  CountingAllocator() = default;
  template <class U>
  CountingAllocator(const CountingAllocator<U>&) {}
  T* allocate(size_t n) {
    ++allocations_alive;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    --allocations_alive;
    std::allocator<T>().deallocate(p, n);
  }
  bool operator==(const CountingAllocator&) const = default;
};

std::shared_ptr<CaptureInner> counted_inner() {
  auto pool = MacAudioFramePool::create(MAC_AUDIO_POOL_CAP, MAX_FRAME_BYTES_PER_SLOT);
  return std::allocate_shared<CaptureInner>(CountingAllocator<CaptureInner>(), std::move(*pool));
}

TEST(StreamSource, DelegateKeepsOnlyTheAllocationAndGivesItBackAtDealloc) {
  macos_sim::reset();
  auto inner = counted_inner();
  ASSERT_EQ(allocations_alive, 1u);
  objc::Retained<id> delegate = KestavSCKScreenSource::create(inner);
  objc::Retained<id> other = KestavSCKScreenSource::create(inner);
  EXPECT_NE(delegate.get(), other.get());
  EXPECT_EQ(macos_sim::live_count("KestavSCKScreenSource"), 2);
  EXPECT_EQ(inner.use_count(), 1);
  EXPECT_FALSE(source_ivars(delegate.get())->stopped.load());
  EXPECT_EQ(source_ivars(delegate.get())->inner->lock(), inner);

  inner.reset();  // the capture is gone; its allocation stays for the weak references
  EXPECT_EQ(allocations_alive, 1u);
  EXPECT_EQ(source_ivars(delegate.get())->inner->lock(), nullptr);
  other.reset();
  EXPECT_EQ(allocations_alive, 1u);
  delegate.reset();
  EXPECT_EQ(allocations_alive, 0u);
  EXPECT_EQ(macos_sim::live_count("KestavSCKScreenSource"), 0);
}

TEST(StreamSource, StoppedOrOrphanedDelegateIgnoresAStreamStop) {
  macos_sim::reset();
  auto inner = counted_inner();
  inner->running = true;
  objc::Retained<id> delegate = KestavSCKScreenSource::create(inner);
  source_ivars(delegate.get())->stopped = true;
  // Neither path reads the error, so none is needed.
  objc::send<void>(delegate.get(), objc::selector<"stream:didStopWithError:">(), id{nil}, id{nil});
  EXPECT_TRUE(inner->running.load());

  objc::Retained<id> orphaned = KestavSCKScreenSource::create(std::weak_ptr<CaptureInner>());
  objc::send<void>(orphaned.get(), objc::selector<"stream:didStopWithError:">(), id{nil}, id{nil});
}

}  // namespace
}  // namespace vistrel
