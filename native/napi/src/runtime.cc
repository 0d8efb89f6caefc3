#include "napi/runtime.h"

#include <dlfcn.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal.h"

namespace napi::runtime {
namespace {

// One pool. Its threads are detached and share it, so shutting down never waits for them and a
// body still running after shutdown keeps what it needs.
struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;  // guarded by mutex
  bool stopping = false;  // guarded by mutex
};

struct Current {
  std::mutex mutex;
  std::shared_ptr<Pool> pool;  // guarded by mutex; null when no pool runs
};

Current& current() {
  static Current CURRENT;
  return CURRENT;
}

void run_job(Job& job) {
  detail::set_in_promise_body(true);
  try {
    job.run();
  } catch (const Fault& fault) {
    detail::set_in_promise_body(false);
    if (job.on_fault) job.on_fault(fault);
  }
  detail::set_in_promise_body(false);
}

void work(const std::shared_ptr<Pool>& pool) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(pool->mutex);
      pool->wake.wait(lock, [&] { return pool->stopping || !pool->queue.empty(); });
      if (pool->stopping) return;
      job = std::move(pool->queue.front());
      pool->queue.pop_front();
    }
    run_job(job);
  }
}

// The workers are detached and may outlive the environment that loaded this library; the host
// unloads an addon when its environments are gone, which would pull the code from under them.
// Pin the library (the addon it is linked into) for the life of the process.
void pin_library() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&pin_library), &info) != 0 && info.dli_fname != nullptr) {
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

}  // namespace

std::size_t default_worker_count() {
  if (const char* text = std::getenv("NAPI_RUNTIME_WORKERS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    unsigned long count = std::strtoul(text, &end, 10);
    if (*end == '\0' && count > 0 && text[0] != '-') return count;
  }
  unsigned cpus = std::thread::hardware_concurrency();
  return cpus > 0 ? cpus : 1;
}

bool start(std::size_t workers) {
  auto& state = current();
  std::lock_guard lock(state.mutex);
  if (state.pool) return false;
  pin_library();
  state.pool = std::make_shared<Pool>();
  for (std::size_t index = 1; index <= workers; ++index) {
    std::thread([pool = state.pool, index] {
      const std::string name = "napi-worker-" + std::to_string(index);
      // macOS names only the calling thread.
#if __APPLE__
      pthread_setname_np(name.c_str());
#else
      pthread_setname_np(pthread_self(), name.c_str());
#endif
      work(pool);
    }).detach();
  }
  return true;
}

bool running() {
  auto& state = current();
  std::lock_guard lock(state.mutex);
  return state.pool != nullptr;
}

void shutdown() {
  std::deque<Job> dropped;
  {
    auto& state = current();
    std::lock_guard lock(state.mutex);
    if (!state.pool) return;
    {
      std::lock_guard pool_lock(state.pool->mutex);
      state.pool->stopping = true;
      dropped.swap(state.pool->queue);
    }
    state.pool->wake.notify_all();
    state.pool.reset();
  }
  // Dropped bodies are destroyed here, outside every lock.
}

bool submit(Job job) {
  auto& state = current();
  std::lock_guard lock(state.mutex);
  if (!state.pool) return false;
  {
    std::lock_guard pool_lock(state.pool->mutex);
    state.pool->queue.push_back(std::move(job));
  }
  state.pool->wake.notify_one();
  return true;
}

}  // namespace napi::runtime
