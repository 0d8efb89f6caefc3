// An audio buffer through the sample-buffer handler, as ScreenCaptureKit hands it over: the
// gates, the layout from the format description, the pool lease, the one copy of the bytes and
// the non-blocking queueing to the audio-frame callback. The host here takes every message and
// either lets it go at once, as a torn-down environment does, or runs the call-JS step at once:
// the arguments and the external Buffer over the slot are made, the function is called and the
// Buffer is collected right after, so the slot comes straight back either way.
// allocs_per_frame counts the whole process: the simulated CoreMedia's block buffer for the
// audio buffer list is part of every figure.
#include <benchmark/benchmark.h>
#include <macos_sim/media.h>

#include <cstdint>
#include <utility>

#include "alloc_counter.h"
#include "capture.h"
#include "napi/napi.h"
#include "objc.h"
#include "stream_source.h"
#include "video_delivery.h"

namespace {

// What the handler needs of a host: a thread-safe function that accepts every call.
struct AcceptingFunction {
  napi_finalize finalize;
  void* finalize_data;
  void* context;
  napi_threadsafe_function_call_js call_js;
};
// Released by the capture; finalised once it is gone, as a host would do later.
AcceptingFunction* released = nullptr;

// A Buffer's finaliser, run once the function has returned, as if JavaScript dropped it at once.
struct PendingFinalizer {
  napi_finalize finalize = nullptr;
  void* data = nullptr;
  void* hint = nullptr;
};
PendingFinalizer pending;

napi_value fake_value() {
  return reinterpret_cast<napi_value>(0x10);
}

napi::Functions accepting_host() {
  napi::Functions table = napi::standby_functions();
  table.napi_create_string_utf8 = [](napi_env, const char*, size_t, napi_value* result) {
    *result = reinterpret_cast<napi_value>(0x5);
    return napi_ok;
  };
  table.napi_create_threadsafe_function =
      [](napi_env, napi_value, napi_value, napi_value, size_t, size_t, void* finalize_data,
         napi_finalize finalize, void* context, napi_threadsafe_function_call_js call_js,
         napi_threadsafe_function* result) {
        *result = reinterpret_cast<napi_threadsafe_function>(
            new AcceptingFunction{finalize, finalize_data, context, call_js});
        return napi_ok;
      };
  table.napi_release_threadsafe_function = [](napi_threadsafe_function tsfn,
                                              napi_threadsafe_function_release_mode) {
    released = reinterpret_cast<AcceptingFunction*>(tsfn);
    return napi_ok;
  };
  table.napi_call_threadsafe_function = [](napi_threadsafe_function tsfn, void* data,
                                           napi_threadsafe_function_call_mode) {
    // Without an environment the call-JS step only frees the message, giving its slot back.
    auto* function = reinterpret_cast<AcceptingFunction*>(tsfn);
    function->call_js(nullptr, nullptr, function->context, data);
    return napi_ok;
  };
  return table;
}

napi::Functions delivering_host() {
  napi::Functions table = accepting_host();
  table.napi_call_threadsafe_function = [](napi_threadsafe_function tsfn, void* data,
                                           napi_threadsafe_function_call_mode) {
    auto* function = reinterpret_cast<AcceptingFunction*>(tsfn);
    function->call_js(reinterpret_cast<napi_env>(0x1), reinterpret_cast<napi_value>(0x2),
                      function->context, data);
    return napi_ok;
  };
  table.napi_create_external_buffer = [](napi_env, size_t, void* data, napi_finalize finalize,
                                         void* hint, napi_value* result) {
    pending = PendingFinalizer{finalize, data, hint};
    *result = fake_value();
    return napi_ok;
  };
  table.napi_create_uint32 = [](napi_env, uint32_t, napi_value* result) {
    *result = fake_value();
    return napi_ok;
  };
  table.napi_create_int64 = [](napi_env, int64_t, napi_value* result) {
    *result = fake_value();
    return napi_ok;
  };
  table.napi_create_array_with_length = [](napi_env, size_t, napi_value* result) {
    *result = fake_value();
    return napi_ok;
  };
  table.napi_set_element = [](napi_env, napi_value, uint32_t, napi_value) { return napi_ok; };
  table.napi_get_undefined = [](napi_env, napi_value* result) {
    *result = fake_value();
    return napi_ok;
  };
  table.napi_call_function = [](napi_env env, napi_value, napi_value, size_t, const napi_value*,
                                napi_value* result) {
    *result = fake_value();
    const PendingFinalizer collected = std::exchange(pending, PendingFinalizer{});
    if (collected.finalize != nullptr) collected.finalize(env, collected.data, collected.hint);
    return napi_ok;
  };
  return table;
}

// With a callback, each buffer is queued and its slot comes back when the host lets the message
// go; without one, the handler drops the filled slot itself, so the difference between the two
// is the queueing.
void run_audio_buffers(benchmark::State& state, bool with_callback) {
  vistrel::objc::AutoreleasePool autorelease_pool;
  vistrel::ScreenCapture capture = vistrel::ScreenCapture::create();
  vistrel::CaptureInner& inner = *capture.inner;
  if (with_callback && !capture.set_audio_frame_callback(reinterpret_cast<napi_env>(0x1),
                                                         reinterpret_cast<napi_value>(0x2))) {
    state.SkipWithError("setAudioFrameCallback failed");
    return;
  }
  inner.running = true;
  vistrel::objc::Retained<id> source = vistrel::KestavSCKScreenSource::create(capture.inner);

  // 1024 frames of stereo 32-bit float, one buffer per channel: exactly one pool slot.
  const macos_sim::AudioSampleSpec spec;
  CMSampleBufferRef sample = macos_sim::make_audio_sample_buffer(spec);

  const uint64_t before = bench::heap_allocations.load();
  for (auto _ : state) {
    vistrel::did_output_sample_buffer(source.get(), nullptr, nil, sample, 1);
  }
  bench::report_allocations(state, before);
  const auto& pool = *inner.audio_frame_pool.inner;
  if (pool.acquired_total.load() != static_cast<uint64_t>(state.iterations()) ||
      pool.in_use.load() != 0) {
    state.SkipWithError("audio frames lost or slots kept");
  }

  CFRelease(sample);
  inner.running = false;
}

void run_with_host(benchmark::State& state, const napi::Functions& host) {
  napi::install_table(host);
  run_audio_buffers(state, true);
  if (released != nullptr) {
    released->finalize(nullptr, released->finalize_data, released->context);
    delete std::exchange(released, nullptr);
  }
  napi::install_table(napi::standby_functions());
}

void BM_AudioBufferToCallback(benchmark::State& state) {
  run_with_host(state, accepting_host());
}

void BM_AudioBufferThroughJavaScript(benchmark::State& state) {
  run_with_host(state, delivering_host());
}

void BM_AudioBufferWithoutCallback(benchmark::State& state) {
  run_audio_buffers(state, false);
}

BENCHMARK(BM_AudioBufferToCallback)->Name("audio_buffer_to_callback/f32_planar_stereo_1024");
BENCHMARK(BM_AudioBufferThroughJavaScript)
    ->Name("audio_buffer_through_javascript/f32_planar_stereo_1024");
BENCHMARK(BM_AudioBufferWithoutCallback)
    ->Name("audio_buffer_without_callback/f32_planar_stereo_1024");

}  // namespace

BENCHMARK_MAIN();
