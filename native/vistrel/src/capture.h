// The native side of a JavaScript ScreenCapture object and the state it shares with its
// stream delegate, the sample queue and the runtime workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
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

// What the state mutex guards. The last three fields belong to one stream: start fills them
// together, stop and the finaliser empty them together.
struct CaptureState {
  std::shared_ptr<LifecycleCallback> lifecycle_callback;
  std::shared_ptr<AudioDiagnosticCallback> audio_diagnostic_callback;
  std::shared_ptr<EncoderDiagnosticCallback> encoder_diagnostic_callback;
  objc::Retained<id> delegate;  // KestavSCKScreenSource
  objc::Retained<id> stream;    // SCStream
  DispatchQueue sample_queue;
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
};

using StateGuard = napi::PoisonGuard<CaptureState>;

// Locks `state`; a poisoned mutex is released again at once and reported as
// GenericFailure "ScreenCapture state lock poisoned".
napi::Result<StateGuard> lock_state(CaptureInner& inner);

// GenericFailure with `message`.
napi::Error generic_error(std::string_view message);

// The native object behind a JavaScript ScreenCapture. Destroying it is the finaliser: it stops
// a stream that is still recorded (blocking up to 30 s) before letting go of its share of inner.
class ScreenCapture {
 public:
  static ScreenCapture create();

  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;
  ~ScreenCapture();

  // Promise bodies (runtime worker).
  napi::Result<ScreenCaptureStartResult> start(std::string source_id, std::string source_kind,
                                               uint32_t width, uint32_t height, uint32_t frame_rate,
                                               std::optional<std::string> capture_id,
                                               std::optional<ScreenCaptureStartOptions> options);
  napi::Result<void> stop();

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
