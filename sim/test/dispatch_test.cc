/*
 * Checks the simulated libdispatch queues: serial order, the thread that items run on, queue
 * lifetime while work is pending, and an autorelease pool around each item. Items report through
 * context structures on the test's stack, so a test has to wait for its work, by a synchronous
 * item or by polling the live count, before it reads the results.
 */
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch.h"
#include "sim_test.h"

namespace macos_sim {
namespace {

// Filled on the queue's thread and read by the test after its synchronous item has returned.
struct Trace {
  std::mutex lock;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
};

struct Step {
  Trace* trace;
  int index;
};

void record_step(void* raw) {
  auto* step = static_cast<Step*>(raw);
  std::lock_guard guard(step->trace->lock);
  step->trace->order.push_back(step->index);
  step->trace->threads.push_back(std::this_thread::get_id());
}

TEST(Dispatch, SerialQueueRunsItemsInOrderOnItsOwnThread) {
  dispatch_queue_attr_t attr = dispatch_queue_attr_make_with_qos_class(
      DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, -2);
  ASSERT_NE(attr, nullptr);
  // A relative priority may not be above zero, so 1 yields no attribute.
  EXPECT_EQ(
      dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 1),
      nullptr);
  dispatch_queue_t queue = dispatch_queue_create("com.example.order", attr);
  QueueInfo info = queue_info(queue);
  EXPECT_EQ(info.label, "com.example.order");
  EXPECT_EQ(info.qos, QOS_CLASS_USER_INTERACTIVE);
  EXPECT_EQ(info.relative_priority, -2);

  Trace trace;
  std::vector<Step> steps;
  // All steps are in place before the first dispatch, because growing the vector later would move
  // them away from the pointers the queue holds.
  for (int i = 0; i < 500; ++i) steps.push_back({&trace, i});
  for (auto& step : steps) dispatch_async_f(queue, &step, record_step);
  Step last{&trace, 500};
  // On a serial queue this returns only once the 500 earlier items have run, so the trace can then
  // be read without its lock.
  dispatch_sync_f(queue, &last, record_step);

  ASSERT_EQ(trace.order.size(), 501u);
  for (int i = 0; i <= 500; ++i) EXPECT_EQ(trace.order[i], i);
  for (auto thread : trace.threads) {
    EXPECT_EQ(thread, trace.threads.front());
    // This covers the synchronous item too: it must not run on the calling thread.
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  dispatch_release(queue);
  EXPECT_EQ(live_count("OS_dispatch_queue"), 0);
}

TEST(Dispatch, PendingWorkKeepsTheQueueUntilItHasRun) {
  dispatch_queue_t queue = dispatch_queue_create("com.example.pending", nullptr);
  EXPECT_EQ(queue_info(queue).qos, QOS_CLASS_UNSPECIFIED);
  std::atomic<int> ran = 0;
  // The sleep keeps work pending while the test drops its reference.
  auto slow = [](void* raw) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++*static_cast<std::atomic<int>*>(raw);
  };
  dispatch_async_f(queue, &ran, slow);
  dispatch_async_f(queue, &ran, slow);
  dispatch_release(queue);  // the caller's last reference, with work still pending
  EXPECT_EQ(live_count("OS_dispatch_queue"), 1);
  // Polls for at least a second in the worst case, 500 waits of 2 ms, and stops as soon as the
  // queue is gone.
  for (int i = 0; i < 500 && live_count("OS_dispatch_queue") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(live_count("OS_dispatch_queue"), 0);
}

TEST(Dispatch, LastReleaseFromTheQueueItself) {
  dispatch_queue_t queue = dispatch_queue_create("com.example.self", nullptr);
  std::atomic<bool> done = false;
  struct Context {
    dispatch_queue_t queue;
    std::atomic<bool>* done;
  } context{queue, &done};
  dispatch_async_f(queue, &context, [](void* raw) {
    auto* c = static_cast<Context*>(raw);
    dispatch_release(c->queue);  // the item's own reference is still held here
    c->done->store(true);
  });
  // Waits for the queue to go and not just for the flag, since the item's own reference outlasts
  // the store to done.
  for (int i = 0; i < 500 && live_count("OS_dispatch_queue") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(done.load());
  EXPECT_EQ(live_count("OS_dispatch_queue"), 0);
}

// Each work item runs inside a pool of its own, as libdispatch's do: what it autoreleases is
// released when the item returns, before the next one runs.
TEST(Dispatch, EveryWorkItemDrainsItsOwnAutoreleasePool) {
  Class c = sim_class<int>("DispatchTestPooled");
  dispatch_queue_t queue = dispatch_queue_create("com.example.pooled", nullptr);
  struct Context {
    Class cls;
    std::vector<int64_t> live;
  } context{c, {}};
  auto item = [](void* raw) {
    auto* context = static_cast<Context*>(raw);
    // Counted before this item makes its object, so the number shows what earlier items left
    // behind.
    context->live.push_back(live_count("DispatchTestPooled"));
    autorelease(make<int>(context->cls));
  };
  dispatch_async_f(queue, &context, item);
  dispatch_async_f(queue, &context, item);
  dispatch_sync_f(queue, &context, [](void* raw) {
    static_cast<Context*>(raw)->live.push_back(live_count("DispatchTestPooled"));
  });
  // If the objects piled up until the queue went idle, this would read 0, 1, 2.
  EXPECT_EQ(context.live, (std::vector<int64_t>{0, 0, 0}));
  dispatch_release(queue);
}

}  // namespace
}  // namespace macos_sim
