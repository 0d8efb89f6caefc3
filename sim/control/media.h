// The media half of macos_sim.node: pushing video and audio sample buffers to streams,
// frame generators, the compression scenario, injected failures and frame-sink handles.
#pragma once

#include <napi.h>

// Sets pushVideo, pushAudio, startGenerator, stopGenerator, setCompression,
// compressionRequests, injectFailures and createFrameSinkHandle on `exports`.
void register_media(Napi::Env env, Napi::Object exports);

// Sets createFrameSinkHandle on `exports` (frame_sink.cc).
void register_frame_sink(Napi::Env env, Napi::Object exports);
