// libdispatch: serial queues, each a simulated object with a thread of its own that runs
// its work items in submission order, each inside an autorelease pool.
#include "dispatch.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "object.h"

namespace macos_sim {
namespace {

struct AttrData {
  qos_class_t qos = QOS_CLASS_UNSPECIFIED;
  int relative_priority = 0;
};

struct WorkItem {
  void* context;
  dispatch_function_t work;
  bool holds_queue;  // asynchronous work keeps its queue alive until it has run
};

// Shared by the queue object and its thread, so that the thread can finish after the last
// reference to the queue has gone.
struct QueueCore {
  QueueInfo info;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<WorkItem> items;
  bool closing = false;
  std::thread::id thread_id;
};

struct QueueData {
  std::shared_ptr<QueueCore> core;
  std::thread thread;

  QueueData() = default;
  QueueData(const QueueData&) = delete;
  QueueData& operator=(const QueueData&) = delete;
  ~QueueData() {
    {
      std::lock_guard guard(core->lock);
      core->closing = true;
    }
    core->wake.notify_all();
    // Asynchronous items hold a reference to the queue and a synchronous caller holds its
    // own, so no work is pending here; the last reference may be dropped by a work item on
    // the queue's own thread.
    if (std::this_thread::get_id() == thread.get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
};

Class attr_class() {
  static Class cls = sim_class<AttrData>("OS_dispatch_queue_attr");
  return cls;
}

Class queue_class() {
  static Class cls = sim_class<QueueData>("OS_dispatch_queue");
  return cls;
}

QueueData& queue_data(dispatch_queue_t queue) {
  if (queue == nullptr) {
    std::fprintf(stderr, "macos_sim: dispatch call on a NULL queue\n");
    std::abort();
  }
  return payload<QueueData>(queue);
}

void run_queue(std::shared_ptr<QueueCore> core, dispatch_queue_t queue) {
  std::unique_lock guard(core->lock);
  while (true) {
    core->wake.wait(guard, [&] { return core->closing || !core->items.empty(); });
    if (core->items.empty()) return;  // closing, and nothing left
    WorkItem item = core->items.front();
    core->items.pop_front();
    guard.unlock();
    // Every work item runs inside an autorelease pool of its own, as libdispatch's do.
    with_autorelease_pool([&] { item.work(item.context); });
    if (item.holds_queue) release(queue);
    guard.lock();
  }
}

void enqueue(dispatch_queue_t queue, WorkItem item) {
  // Once the item is queued its work may drop the queue's last reference before the wake-up
  // below, so the wake-up holds a reference to the core of its own.
  std::shared_ptr<QueueCore> core = queue_data(queue).core;
  if (item.holds_queue) retain(queue);
  {
    std::lock_guard guard(core->lock);
    core->items.push_back(item);
  }
  core->wake.notify_one();
}

}  // namespace

QueueInfo queue_info(dispatch_queue_t queue) {
  return queue_data(queue).core->info;
}

}  // namespace macos_sim

using namespace macos_sim;

extern "C" {

dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr,
                                                              qos_class_t qos_class,
                                                              int relative_priority) {
  // Attributes are process-lifetime constants, one per combination.
  static std::mutex lock;
  static auto& made = *new std::map<std::pair<qos_class_t, int>, dispatch_queue_attr_t>;
  (void)attr;  // every queue here is serial
  if (relative_priority > 0 || relative_priority < -15) return nullptr;
  std::lock_guard guard(lock);
  auto& slot = made[{qos_class, relative_priority}];
  if (slot == nullptr) {
    id object = immortal(make<AttrData>(attr_class(), AttrData{qos_class, relative_priority}));
    slot = reinterpret_cast<dispatch_queue_attr_t>(object);
  }
  return slot;
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
  AttrData attributes;
  if (attr != nullptr) attributes = payload<AttrData>(attr);
  id object = make<QueueData>(queue_class());
  auto queue = reinterpret_cast<dispatch_queue_t>(object);
  auto& data = payload<QueueData>(object);
  data.core = std::make_shared<QueueCore>();
  data.core->info = {label != nullptr ? label : "", attributes.qos, attributes.relative_priority};
  data.thread = std::thread(run_queue, data.core, queue);
  {
    std::lock_guard guard(data.core->lock);
    data.core->thread_id = data.thread.get_id();
  }
  return queue;
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  enqueue(queue, {context, work, true});
}

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  auto& core = *queue_data(queue).core;
  {
    std::lock_guard guard(core.lock);
    if (core.thread_id == std::this_thread::get_id()) {
      std::fprintf(stderr, "macos_sim: dispatch_sync_f onto the current queue deadlocks\n");
      std::abort();
    }
  }
  struct Sync {
    void* context;
    dispatch_function_t work;
    std::mutex lock;
    std::condition_variable done_signal;
    bool done = false;
  } sync{context, work, {}, {}};
  enqueue(queue, {&sync,
                  [](void* raw) {
                    auto& s = *static_cast<Sync*>(raw);
                    s.work(s.context);
                    std::lock_guard guard(s.lock);
                    s.done = true;
                    s.done_signal.notify_one();
                  },
                  false});
  std::unique_lock guard(sync.lock);
  sync.done_signal.wait(guard, [&] { return sync.done; });
}

void dispatch_retain(dispatch_object_t object) {
  retain(object);
}

void dispatch_release(dispatch_object_t object) {
  release(object);
}

}  // extern "C"
