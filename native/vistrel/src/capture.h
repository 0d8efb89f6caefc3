// The native side of a JavaScript ScreenCapture object and the state it shares with its
// stream delegate, the sample queue and the runtime workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <dispatch/dispatch.h>
#include <kestav_screen_frame_bus/screen_frame_bus.h>
#include <node_api.h>

#include "audio_pool.h"
#include "callbacks.h"
#include "napi/napi.h"
#include "objc.h"

namespace vistrel {

class EncoderAttachment;
struct ScreenCaptureStartOptions;
struct ScreenCaptureStartResult;

// A value behind a reader-writer lock. Readers (the sample queue) take `lock` shared; writers
// take it exclusively and drop the value they replace before letting go, so a callback, handle,
// sink or attachment is never installed twice at once.
template <class T>
struct RwGuarded {
  mutable std::shared_mutex lock;
  T value;  // guarded by lock
};

// How the holder of a dispatch queue retains and releases it.
struct DispatchTraits {
  static dispatch_queue_t retain(dispatch_queue_t queue) {
    dispatch_retain(queue);
    return queue;
  }
  static void release(dispatch_queue_t queue) { dispatch_release(queue); }
};

// Owns one reference to a dispatch queue.
class DispatchQueue : public objc::Retained<dispatch_queue_t, DispatchTraits> {
 public:
  DispatchQueue() = default;
  // Takes over the caller's reference.
  explicit DispatchQueue(dispatch_queue_t queue) : Retained(Retained::adopt(queue)) {}
};

// What the state mutex guards. The three stream fields belong to one stream: start fills them
// together, stop and the finaliser empty them together.
struct CaptureState {
  std::shared_ptr<LifecycleCallback> lifecycle_callback;
  std::shared_ptr<AudioDiagnosticCallback> audio_diagnostic_callback;
  std::shared_ptr<EncoderDiagnosticCallback> encoder_diagnostic_callback;
  objc::Retained<id> delegate;  // KestavSCKScreenSource
  objc::Retained<id> stream;    // SCStream
  DispatchQueue sample_queue;
  // Set by the finaliser. A start still running then records nothing and stops the stream it
  // asked for itself, since nobody is left to stop it.
  bool finalised = false;
};

// The starts of one capture that a stop must not overtake, and the claim that keeps a second
// start out while one runs. A start counts from its call on the JavaScript thread until its body
// has recorded its stream and asked it to start, or has ended without; a stop waits for the
// starts called before it, so none of them can start a stream behind its back. Tickets, not
// addresses, name the starts. The lock is a leaf: never held together with another.
class StartTracker {
 public:
  // A start call (JavaScript thread); its ticket.
  uint64_t begin();
  // The start with `ticket` has asked its stream to start, or will not; once per ticket.
  void settle(uint64_t ticket);
  // The ticket the next start call gets: a stop called now waits for every ticket below it.
  uint64_t next_ticket() const;
  // Returns once every start with a ticket below `bound` has settled.
  void wait_for_starts_before(uint64_t bound) const;
  // At most one start body at a time holds the claim.
  bool try_claim();
  void release_claim();

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable settled_;
  uint64_t next_ = 0;             // guarded by lock_
  std::set<uint64_t> unsettled_;  // guarded by lock_
  bool claimed_ = false;          // guarded by lock_
};

inline constexpr uint32_t DEFAULT_AUDIO_RATE_HZ = 48000;
inline constexpr uint32_t DEFAULT_AUDIO_CHANNEL_COUNT = 2;

// Shared by the JavaScript object, the stream delegate (weakly), the sample queue and the
// workers running start and stop.
struct CaptureInner {
  explicit CaptureInner(MacAudioFramePool pool) : audio_frame_pool(std::move(pool)) {}

  napi::PoisonMutex<CaptureState> state;
  RwGuarded<std::shared_ptr<AudioFrameCallback>> audio_frame_callback;
  napi::PoisonMutex<std::optional<std::string>> capture_id;
  RwGuarded<std::shared_ptr<kestav_screen_frame_bus::ScreenFrameSink>> bus_sink;
  RwGuarded<std::shared_ptr<kestav_screen_frame_bus::NativeScreenFrameSinkHandleRef>> sink_handle;
  const MacAudioFramePool audio_frame_pool;
  RwGuarded<std::shared_ptr<EncoderAttachment>> encoder_attachment;
  std::atomic<uint64_t> frames_accepted{0};
  std::atomic<uint64_t> frames_coalesced{0};
  std::atomic<uint64_t> frames_rejected{0};
  std::atomic<uint64_t> frames_dropped_without_sink{0};
  std::atomic<uint32_t> audio_rate_hz{DEFAULT_AUDIO_RATE_HZ};
  std::atomic<uint32_t> audio_channel_count{DEFAULT_AUDIO_CHANNEL_COUNT};
  std::atomic<bool> running{false};
  std::atomic<bool> callbacks_closing{false};
  std::atomic<bool> audio_enabled{false};
  std::atomic<bool> encoder_attached{false};
  // Once-flags: set with exchange(true); the caller that saw false is the first.
  std::atomic<bool> ring_full_reported{false};
  std::atomic<bool> sink_outcome_reported{false};
  std::atomic<bool> no_sink_reported{false};
  StartTracker starts;
};

// One start call's ticket together with the body's share of its capture: made on the JavaScript
// thread before the body is handed to the runtime, settled by the body (or when it is destroyed
// unrun, at the runtime's shutdown), so a stop never waits for a start that will not run.
class PendingStart {
 public:
  explicit PendingStart(std::shared_ptr<CaptureInner> inner);
  PendingStart(PendingStart&& other) noexcept;
  PendingStart& operator=(PendingStart&&) = delete;
  ~PendingStart();

  const std::shared_ptr<CaptureInner>& capture() const { return inner_; }
  // Idempotent.
  void settle();

 private:
  std::shared_ptr<CaptureInner> inner_;
  uint64_t ticket_ = 0;
  bool settled_ = false;
};

using StateGuard = napi::PoisonGuard<CaptureState>;

// Locks `state`; a poisoned mutex is released again at once and reported as
// GenericFailure "ScreenCapture state lock poisoned".
napi::Result<StateGuard> lock_state(CaptureInner& inner);

// GenericFailure with `message`.
napi::Error generic_error(std::string_view message);

// The promise bodies of start and stop (runtime worker). They reach the capture only through
// the shared state that their entry point handed over on the JavaScript thread, never through
// the ScreenCapture object: the host runs every finaliser when an environment is torn down,
// whether or not a promise still holds its object.
napi::Result<ScreenCaptureStartResult> start_capture(
    PendingStart pending, std::string source_id, std::string source_kind, uint32_t width,
    uint32_t height, uint32_t frame_rate, std::optional<std::string> capture_id,
    std::optional<ScreenCaptureStartOptions> options);
// `starts_before`: StartTracker::next_ticket() when stop was called.
napi::Result<void> stop_capture(CaptureInner& inner, uint64_t starts_before);

// Takes the encoder attachment away and detaches it; detachEncoder's body, also run by stop and
// the finaliser.
void detach_encoder(CaptureInner& inner);

// The native object behind a JavaScript ScreenCapture. Destroying it is the finaliser: it stops
// a stream that is still recorded (blocking up to 30 s) before letting go of its share of inner.
class ScreenCapture {
 public:
  static ScreenCapture create();

  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;
  ~ScreenCapture();

  // Synchronous bodies (JavaScript thread).
  napi::Result<void> attach_encoder(uint32_t width, uint32_t height, std::optional<uint32_t> fps);
  void detach_encoder();
  bool is_encoder_attached() const;
  uint32_t encoder_ring_full_count() const;
  napi::Result<void> enable_audio_capture(bool enabled, uint32_t sample_rate_hz, uint32_t channels);
  napi::Result<void> set_frame_sink_handle(napi_env env, napi_value handle);
  napi::Result<void> set_lifecycle_callback(napi_env env, napi_value callback);
  napi::Result<void> set_audio_frame_callback(napi_env env, napi_value callback);
  napi::Result<void> set_audio_diagnostic_callback(napi_env env, napi_value callback);
  napi::Result<void> set_encoder_diagnostic_callback(napi_env env, napi_value callback);

  std::shared_ptr<CaptureInner> inner;

 private:
  explicit ScreenCapture(std::shared_ptr<CaptureInner> capture_inner);
  // The finaliser's steps (capture_stop.cc).
  void drop();
};

}  // namespace vistrel
