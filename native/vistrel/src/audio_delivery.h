// The sample-buffer handler's audio path: one copy from CoreMedia's block buffer into a leased
// pool slot, queued to the audio-frame callback, whose Buffer lies over the slot itself.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <node_api.h>

#include <cstdint>
#include <utility>

#include "audio_pool.h"
#include "config.h"
#include "napi/napi.h"

namespace vistrel {

struct CaptureInner;

inline constexpr char AUDIO_POOL_EXHAUSTED[] = "audioPoolExhausted";

// One audio frame on its way to the audio-frame callback: the lease of its slot, whose cell holds
// the frame's header and bytes (filled_len() of them). It crosses the callback's queue as the
// cell's address; dropping it before its Buffer exists gives the slot back.
struct AudioFramePayload {
  PooledMacAudioFrame slot;

  void* into_raw() && { return std::move(slot).into_raw(); }
  static AudioFramePayload from_raw(void* raw) {
    return AudioFramePayload{PooledMacAudioFrame::from_raw(raw)};
  }
};

// Audio path for a buffer of output type 1; the common head has already run.
void deliver_audio_sample_buffer(CaptureInner& inner, CMSampleBufferRef sample_buffer);

// JavaScript thread: [sample rate, channels, frames, pts (us), format, Buffer]. The Buffer lies
// over the slot's memory and gives the slot back when it is collected; a host that refuses
// external buffers gets a copy and the slot comes back at once.
// The argument builder of the audio-frame callback's thread-safe function.
napi::Result<napi::CallbackArgs> build_audio_callback_args(napi_env env,
                                                           AudioFramePayload& payload);

}  // namespace vistrel
