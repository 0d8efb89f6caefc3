// The JavaScript callbacks of a capture: their messages and the non-blocking send of each.
#pragma once

#include <cstdint>
#include <string>

#include <node_api.h>

#include "napi/callback.h"

namespace vistrel {

struct CaptureInner;
struct AudioFramePayload;  // audio_delivery.h

inline constexpr size_t LIFECYCLE_QUEUE_SIZE = 8;
inline constexpr size_t AUDIO_FRAME_QUEUE_SIZE = 16;
inline constexpr size_t AUDIO_DIAGNOSTIC_QUEUE_SIZE = 8;
inline constexpr size_t ENCODER_DIAGNOSTIC_QUEUE_SIZE = 8;

// JavaScript sees [kind, message].
struct LifecycleMessage {
  std::string kind;
  std::string message;
};

// JavaScript sees [kind, capture id or "", sample rate, frames].
struct AudioDiagnosticMessage {
  std::string kind;
  std::string capture_id;
  uint32_t sample_rate = 0;
  uint32_t frames = 0;
};

// JavaScript sees [kind, capture id or ""].
struct EncoderDiagnosticMessage {
  std::string kind;
  std::string capture_id;
};

// One installed JavaScript callback per kind; a capture holds each in a shared_ptr, so
// replacing it lets the host finalise the old function once its queued calls have run.
using LifecycleCallback = napi::ThreadsafeCallback<LifecycleMessage>;
using AudioFrameCallback = napi::ThreadsafeCallback<AudioFramePayload>;
using AudioDiagnosticCallback = napi::ThreadsafeCallback<AudioDiagnosticMessage>;
using EncoderDiagnosticCallback = napi::ThreadsafeCallback<EncoderDiagnosticMessage>;

// Queue a message without blocking, from any thread. A message the callback cannot take (queue
// full, environment closing) is lost; its resources (an audio frame's pool slot) go back at once.
// The answer is the Node-API status of the call (above 22 counted as 1024); napi_closing also
// marks `inner` closing, which stops frame delivery until a lifecycle callback is set again.
napi_status send(CaptureInner& inner, const LifecycleCallback& callback, LifecycleMessage message);
napi_status send(CaptureInner& inner, const AudioFrameCallback& callback,
                 AudioFramePayload&& payload);
napi_status send(CaptureInner& inner, const AudioDiagnosticCallback& callback,
                 AudioDiagnosticMessage message);
napi_status send(CaptureInner& inner, const EncoderDiagnosticCallback& callback,
                 EncoderDiagnosticMessage message);

}  // namespace vistrel
