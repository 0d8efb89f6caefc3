// Frame-sink handles as the application's other native module makes them: an 80-byte
// structure whose functions count what the capture addon does with them.
#include <CoreVideo/CoreVideo.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media.h"

namespace {

// Used for a handle unless the options carry a numeric magic or abiVersion, so a test can hand out
// a handle whose header does not match.
constexpr uint32_t HANDLE_MAGIC = 0x46585348;
constexpr uint32_t HANDLE_ABI_VERSION = 2;

struct SinkHandle {
  uint32_t magic;
  uint32_t abi_version;
  void* context;
  void (*retain)(void* context);
  void (*release)(void* context);
  uintptr_t word_1;
  uintptr_t word_2;
  int32_t (*enqueue_mac_cv_pixel_buffer)(void* context, CVPixelBufferRef pixel_buffer,
                                         uint32_t width, uint32_t height, uint32_t pixel_format,
                                         int64_t pts_us);
  uintptr_t word_3;
  uintptr_t word_4;
  uintptr_t word_5;
};
// A moved or resized field stops the build here instead of shifting what a reader finds at a fixed
// offset. The enqueue pointer, for one, follows 8 bytes of header and five 8-byte fields, so it
// sits at 8 + 40 = 48.
static_assert(sizeof(SinkHandle) == 80);
static_assert(offsetof(SinkHandle, context) == 8);
static_assert(offsetof(SinkHandle, retain) == 16);
static_assert(offsetof(SinkHandle, release) == 24);
static_assert(offsetof(SinkHandle, enqueue_mac_cv_pixel_buffer) == 48);
static_assert(offsetof(SinkHandle, word_5) == 72);

struct EnqueuedFrame {
  uint32_t width;
  uint32_t height;
  uint32_t pixel_format;
  int64_t pts_us;
};

// The sink owner's object: the handle's context. Sinks live for the whole process, so a late
// release from a sample queue never meets freed memory.
struct Sink {
  // Embedded in the sink, so the address given to JavaScript stays valid for as long as the sink
  // does.
  SinkHandle handle{};
  // The answer sink_enqueue returns. It is atomic because setStatus may change it while another
  // thread enqueues.
  std::atomic<int32_t> status{1};
  std::atomic<uint64_t> retains{0};
  std::atomic<uint64_t> releases{0};
  std::atomic<uint64_t> enqueues{0};
  std::mutex lock;
  std::vector<uintptr_t> released_contexts;  // guarded by lock
  std::optional<EnqueuedFrame> last;         // guarded by lock
};

// The list and its mutex are never deleted, so no static destructor frees a sink at process exit.
// Each sink is its own allocation and keeps its address while the deque grows.
Sink* make_sink() {
  static auto* sinks = new std::deque<std::unique_ptr<Sink>>;
  static auto* sinks_lock = new std::mutex;
  std::lock_guard guard(*sinks_lock);
  return sinks->emplace_back(std::make_unique<Sink>()).get();
}

// Counts and nothing more, since the sink's lifetime does not depend on it. The null check serves
// handles made with nullContext.
void sink_retain(void* context) {
  if (context == nullptr) return;
  static_cast<Sink*>(context)->retains.fetch_add(1);
}

void sink_release(void* context) {
  if (context == nullptr) return;
  auto* sink = static_cast<Sink*>(context);
  {
    std::lock_guard guard(sink->lock);
    sink->released_contexts.push_back(reinterpret_cast<uintptr_t>(context));
  }
  // The count rises after the address is recorded. counts() loads the count first and copies the
  // list later, so its list has at least as many entries as its count says.
  sink->releases.fetch_add(1);
}

// The sink is done with every frame at once: it keeps no pixel buffer.
int32_t sink_enqueue(void* context, CVPixelBufferRef pixel_buffer, uint32_t width, uint32_t height,
                     uint32_t pixel_format, int64_t pts_us) {
  // Comes before the null check, so the caller's reference is consumed on both paths.
  CVPixelBufferRelease(pixel_buffer);
  if (context == nullptr) return 0;
  auto* sink = static_cast<Sink*>(context);
  {
    std::lock_guard guard(sink->lock);
    sink->last = EnqueuedFrame{width, height, pixel_format, pts_us};
  }
  sink->enqueues.fetch_add(1);
  return sink->status.load();
}

double context_number(const void* context) {
  return static_cast<double>(reinterpret_cast<uintptr_t>(context));
}

// Works on the sink bound to the function as its data pointer. The three counters are loaded one
// after another without a common lock, so a call made during traffic may mix moments.
Napi::Value counts(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto* sink = static_cast<Sink*>(info.Data());
  auto result = Napi::Object::New(env);
  result.Set("retains", static_cast<double>(sink->retains.load()));
  result.Set("releases", static_cast<double>(sink->releases.load()));
  result.Set("enqueues", static_cast<double>(sink->enqueues.load()));
  std::vector<uintptr_t> released;
  std::optional<EnqueuedFrame> last;
  {
    // Copies under the lock and builds the JavaScript objects after it, so a thread in
    // sink_enqueue or sink_release does not wait on JavaScript allocations.
    std::lock_guard guard(sink->lock);
    released = sink->released_contexts;
    last = sink->last;
  }
  auto contexts = Napi::Array::New(env, released.size());
  for (uint32_t i = 0; i < released.size(); ++i) {
    contexts.Set(i, static_cast<double>(released[i]));
  }
  result.Set("releasedContexts", contexts);
  if (last) {
    auto frame = Napi::Object::New(env);
    frame.Set("width", last->width);
    frame.Set("height", last->height);
    frame.Set("pixelFormat", last->pixel_format);
    frame.Set("ptsUs", static_cast<double>(last->pts_us));
    result.Set("last", frame);
  } else {
    result.Set("last", env.Null());
  }
  return result;
}

Napi::Value set_status(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsNumber()) {
    Napi::TypeError::New(env, "setStatus expects a number").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  static_cast<Sink*>(info.Data())->status = info[0].As<Napi::Number>().Int32Value();
  return env.Undefined();
}

// A value that is not a boolean counts as absent: nullContext: 1 yields the fallback, false.
bool flag(const Napi::Object& options, const char* key, bool fallback) {
  Napi::Value value = options.Get(key);
  return value.IsBoolean() ? value.As<Napi::Boolean>().Value() : fallback;
}

Napi::Value create_frame_sink_handle(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object options = info[0].IsObject() ? info[0].As<Napi::Object>() : Napi::Object::New(env);
  Sink* sink = make_sink();
  SinkHandle& handle = sink->handle;
  Napi::Value magic = options.Get("magic");
  Napi::Value abi_version = options.Get("abiVersion");
  Napi::Value status = options.Get("status");
  handle.magic = magic.IsNumber() ? magic.As<Napi::Number>().Uint32Value() : HANDLE_MAGIC;
  handle.abi_version =
      abi_version.IsNumber() ? abi_version.As<Napi::Number>().Uint32Value() : HANDLE_ABI_VERSION;
  // With a null context the sink's functions return early, so its counters stay at 0 and the
  // reported context is 0.
  handle.context = flag(options, "nullContext", false) ? nullptr : sink;
  handle.retain = flag(options, "nullRetain", false) ? nullptr : sink_retain;
  handle.release = flag(options, "nullRelease", false) ? nullptr : sink_release;
  handle.enqueue_mac_cv_pixel_buffer = flag(options, "enqueue", true) ? sink_enqueue : nullptr;
  // Each word gets its own value, so a reader using a wrong offset can tell which word it hit.
  handle.word_1 = 1;
  handle.word_2 = 2;
  handle.word_3 = 3;
  handle.word_4 = 4;
  handle.word_5 = 5;
  if (status.IsNumber()) sink->status = status.As<Napi::Number>().Int32Value();

  auto result = Napi::Object::New(env);
  // The External has no finalizer: collecting it in JavaScript leaves the handle and its sink in
  // place.
  result.Set("handle", Napi::External<SinkHandle>::New(env, &handle));
  result.Set("counts", Napi::Function::New(env, counts, "counts", sink));
  result.Set("setStatus", Napi::Function::New(env, set_status, "setStatus", sink));
  result.Set("context", context_number(handle.context));
  return result;
}

}  // namespace

void register_frame_sink(Napi::Env env, Napi::Object exports) {
  exports.Set("createFrameSinkHandle",
              Napi::Function::New(env, create_frame_sink_handle, "createFrameSinkHandle"));
}
