// A video frame through the sample-buffer handler, as ScreenCaptureKit hands it over: the
// gates, the presentation time, the (absent) encoder hand-off and the native frame-sink
// handle's enqueue call. The sink accepts and releases the pixel buffer at once.
#include <benchmark/benchmark.h>
#include <macos_sim/media.h>

#include <cstdint>
#include <memory>

#include "alloc_counter.h"
#include "capture.h"
#include "objc.h"
#include "stream_source.h"
#include "video_delivery.h"

namespace {

using kestav_screen_frame_bus::NativeScreenFrameSinkHandle;
using kestav_screen_frame_bus::NativeScreenFrameSinkHandleRef;

// The context is a local int of the benchmark, so there is no count to keep.
void sink_retain(void*) {}
void sink_release(void*) {}
// The pixel buffer comes with a reference that the sink must give back; the return value 1 reports
// the frame as accepted, which the check after the loop depends on.
int32_t sink_enqueue(void*, CVPixelBufferRef pixel_buffer, uint32_t, uint32_t, uint32_t, int64_t) {
  CVPixelBufferRelease(pixel_buffer);
  return 1;
}

void BM_VideoFrameToHandle(benchmark::State& state) {
  vistrel::objc::AutoreleasePool autorelease_pool;
  vistrel::ScreenCapture capture = vistrel::ScreenCapture::create();
  vistrel::CaptureInner& inner = *capture.inner;
  int context = 0;
  const NativeScreenFrameSinkHandle handle{
      0x46585348, 2, &context, sink_retain, sink_release, 0, 0, sink_enqueue, 0, 0, 0};
  inner.sink_handle.value = std::make_shared<NativeScreenFrameSinkHandleRef>(
      *NativeScreenFrameSinkHandle::retain_ref(&handle));
  inner.running = true;
  vistrel::objc::Retained<id> source = vistrel::KestavSCKScreenSource::create(capture.inner);

  macos_sim::PixelBufferSpec pixels;
  pixels.width = static_cast<size_t>(state.range(0));
  pixels.height = static_cast<size_t>(state.range(1));
  CVPixelBufferRef image = macos_sim::make_pixel_buffer(pixels);
  macos_sim::VideoSampleSpec sample_spec;
  sample_spec.image = image;
  CMSampleBufferRef sample = macos_sim::make_video_sample_buffer(sample_spec);

  const uint64_t before = bench::heap_allocations.load();
  for (auto _ : state) {
    vistrel::did_output_sample_buffer(source.get(), nullptr, nil, sample, 0);
  }
  bench::report_allocations(state, before);
  if (inner.frames_accepted.load() != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("frames lost");
  }

  CFRelease(sample);
  CVPixelBufferRelease(image);
  inner.running = false;
  inner.sink_handle.value.reset();
}

BENCHMARK(BM_VideoFrameToHandle)->Name("video_frame_to_handle/nv12")->Args({1920, 1080});

}  // namespace

BENCHMARK_MAIN();
