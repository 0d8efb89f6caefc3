// Capture settings from JavaScript and the four JavaScript callbacks.
#include "callbacks.h"

#include <mutex>

#include "audio_delivery.h"
#include "capture.h"
#include "config.h"

namespace vistrel {

namespace {

using napi::Result;

// Any callback that meets a closing environment stops frame delivery until a lifecycle callback
// is installed again.
napi_status note_status(CaptureInner& inner, napi_status status) {
  // Only ever sets the flag: a full queue or another status leaves it alone, and a later
  // successful call does not clear it.
  if (status == napi_closing) inner.callbacks_closing.store(true);
  return status;
}

// Converts the values in argument order, which is the order JavaScript receives them in. The
// caller gets either every value or the first error, never a shortened list.
template <class... Values>
Result<napi::CallbackArgs> js_values(napi_env env, const Values&... values) {
  napi::CallbackArgs converted;
  std::optional<napi::Error> error;
  auto add = [&](const auto& value) {
    // The fold below still visits the remaining values after a failure; this keeps them from
    // reaching Node-API or overwriting the first error.
    if (error) return;
    if (auto js = napi::to_js(env, value)) {
      converted.push_back(*js);
    } else {
      error = std::move(js.error());
    }
  };
  (add(values), ...);
  if (error) return std::unexpected(std::move(*error));
  return converted;
}

Result<napi::CallbackArgs> lifecycle_args(napi_env env, LifecycleMessage& message) {
  return js_values(env, message.kind, message.message);
}

Result<napi::CallbackArgs> audio_diagnostic_args(napi_env env, AudioDiagnosticMessage& message) {
  return js_values(env, message.kind, message.capture_id, message.sample_rate, message.frames);
}

Result<napi::CallbackArgs> encoder_diagnostic_args(napi_env env,
                                                   EncoderDiagnosticMessage& message) {
  return js_values(env, message.kind, message.capture_id);
}

template <class Msg>
Result<std::shared_ptr<napi::ThreadsafeCallback<Msg>>> make_callback(
    napi_env env, napi_value function, size_t queue_size,
    typename napi::ThreadsafeCallback<Msg>::Builder builder) {
  auto callback = napi::ThreadsafeCallback<Msg>::create(env, function, queue_size, builder);
  if (!callback) return std::unexpected(std::move(callback.error()));
  return std::make_shared<napi::ThreadsafeCallback<Msg>>(std::move(*callback));
}

// The three callbacks kept in CaptureState. On a poisoned state the new function is released
// again and the old one stays.
template <class Msg>
Result<void> install_state_callback(
    CaptureInner& inner, napi_env env, napi_value function, size_t queue_size,
    typename napi::ThreadsafeCallback<Msg>::Builder builder,
    std::shared_ptr<napi::ThreadsafeCallback<Msg>> CaptureState::*field, bool reopens) {
  // Created before the state lock is taken, so the setup does not run under it, and a failure here
  // leaves the installed callback untouched.
  auto callback = make_callback<Msg>(env, function, queue_size, builder);
  if (!callback) return std::unexpected(std::move(callback.error()));
  auto state = lock_state(inner);
  if (!state) return std::unexpected(std::move(state.error()));
  (**state).*field = std::move(*callback);
  // Reached only once the new callback is in place, with the state guard still held. After either
  // failure above, callbacks_closing keeps its value.
  if (reopens) inner.callbacks_closing.store(false);
  return {};
}

}  // namespace

napi_status send(CaptureInner& inner, const LifecycleCallback& callback, LifecycleMessage message) {
  return note_status(inner, callback.call(std::move(message)));
}

// The payload can only be moved, because its slot lease has a single owner. The caller gives the
// frame up with this call and must not touch its slot afterwards, whatever status comes back.
napi_status send(CaptureInner& inner, const AudioFrameCallback& callback,
                 AudioFramePayload&& payload) {
  return note_status(inner, callback.call(std::move(payload)));
}

napi_status send(CaptureInner& inner, const AudioDiagnosticCallback& callback,
                 AudioDiagnosticMessage message) {
  return note_status(inner, callback.call(std::move(message)));
}

napi_status send(CaptureInner& inner, const EncoderDiagnosticCallback& callback,
                 EncoderDiagnosticMessage message) {
  return note_status(inner, callback.call(std::move(message)));
}

// The limits apply even when `enabled` is false, so switching audio off still needs a rate and a
// channel count in range. Both are checked before the first store: a refused call, say 48000 Hz
// with 9 channels, leaves all three settings as they were.
napi::Result<void> ScreenCapture::enable_audio_capture(bool enabled, uint32_t sample_rate_hz,
                                                       uint32_t channels) {
  if (sample_rate_hz < AUDIO_SAMPLE_RATE_MIN_HZ || sample_rate_hz > AUDIO_SAMPLE_RATE_MAX_HZ) {
    return std::unexpected(napi::Error{
        napi_invalid_arg, "ScreenCapture.enableAudioCapture sampleRateHz out of [8000..=192000]"});
  }
  if (channels < AUDIO_CHANNEL_COUNT_MIN || channels > AUDIO_CHANNEL_COUNT_MAX) {
    return std::unexpected(
        napi::Error{napi_invalid_arg, "ScreenCapture.enableAudioCapture channels out of [1..=8]"});
  }
  inner->audio_enabled.store(enabled);
  inner->audio_rate_hz.store(sample_rate_hz);
  inner->audio_channel_count.store(channels);
  return {};
}

// Checks the handle in stages and replaces the sink only at the very end, so a failed call leaves
// the previous one in use.
napi::Result<void> ScreenCapture::set_frame_sink_handle(napi_env env, napi_value handle) {
  napi_valuetype type = napi_undefined;
  if (napi_status status = napi::fn().napi_typeof(env, handle, &type); status != napi_ok) {
    return std::unexpected(napi::status_error(status, ""));
  }
  // Tested before the pointer is read, so that a value of another type gets its own message
  // instead of the one for an empty handle.
  if (type != napi_external) {
    return std::unexpected(napi::Error{
        napi_invalid_arg,
        "ScreenCapture.setFrameSinkHandle expects a native external frame sink handle"});
  }
  void* pointer = nullptr;
  // An external can be created around a null pointer, so a successful call alone does not prove
  // that there is a handle.
  if (napi::fn().napi_get_value_external(env, handle, &pointer) != napi_ok || pointer == nullptr) {
    return std::unexpected(napi::Error{
        napi_invalid_arg,
        "ScreenCapture.setFrameSinkHandle received an empty native external frame sink handle"});
  }
  // A Node-API external is an untyped pointer and the cast checks nothing; an empty result from
  // retain_ref is what leads to the error below.
  auto retained = kestav_screen_frame_bus::NativeScreenFrameSinkHandle::retain_ref(
      static_cast<const kestav_screen_frame_bus::NativeScreenFrameSinkHandle*>(pointer));
  if (!retained) {
    return std::unexpected(napi::Error{
        napi_invalid_arg,
        "ScreenCapture.setFrameSinkHandle received an invalid native frame sink handle"});
  }
  auto shared = std::make_shared<kestav_screen_frame_bus::NativeScreenFrameSinkHandleRef>(
      std::move(*retained));
  // Taken after every step that can return an error and held just for the pointer swap, so other
  // users of this lock wait only briefly.
  std::unique_lock lock(inner->sink_handle.lock);
  inner->sink_handle.value = std::move(shared);
  return {};
}

// Of the four callback setters, only this one clears callbacks_closing; the other two that share
// install_state_callback pass false.
napi::Result<void> ScreenCapture::set_lifecycle_callback(napi_env env, napi_value callback) {
  return install_state_callback<LifecycleMessage>(*inner, env, callback, LIFECYCLE_QUEUE_SIZE,
                                                  &lifecycle_args,
                                                  &CaptureState::lifecycle_callback, true);
}

napi::Result<void> ScreenCapture::set_audio_diagnostic_callback(napi_env env, napi_value callback) {
  return install_state_callback<AudioDiagnosticMessage>(
      *inner, env, callback, AUDIO_DIAGNOSTIC_QUEUE_SIZE, &audio_diagnostic_args,
      &CaptureState::audio_diagnostic_callback, false);
}

napi::Result<void> ScreenCapture::set_encoder_diagnostic_callback(napi_env env,
                                                                  napi_value callback) {
  return install_state_callback<EncoderDiagnosticMessage>(
      *inner, env, callback, ENCODER_DIAGNOSTIC_QUEUE_SIZE, &encoder_diagnostic_args,
      &CaptureState::encoder_diagnostic_callback, false);
}

// This callback sits outside CaptureState under a lock of its own, so a poisoned state does not
// refuse it. Its queue size of 16 equals the number of slots in a capture's pool, and each waiting
// frame holds one slot: with 16 frames waiting, try_acquire finds nothing until one is given back.
napi::Result<void> ScreenCapture::set_audio_frame_callback(napi_env env, napi_value callback) {
  auto installed = make_callback<AudioFramePayload>(env, callback, AUDIO_FRAME_QUEUE_SIZE,
                                                    &build_audio_callback_args);
  if (!installed) return std::unexpected(std::move(installed.error()));
  std::unique_lock lock(inner->audio_frame_callback.lock);
  inner->audio_frame_callback.value = std::move(*installed);
  return {};
}

}  // namespace vistrel
