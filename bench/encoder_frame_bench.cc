// A captured frame's whole hand-off on the sample queue, as the capture makes it: the zero-copy
// test (format, size, base-address lock, IOSurface), the retain and the queueing, or the copy
// when the frame is not NV12 of the attachment's size. No consumer and no diagnostic callback.
#include <benchmark/benchmark.h>
#include <macos_sim/media.h>

#include <cstdint>
#include <vector>

#include "alloc_counter.h"
#include "capture.h"
#include "encoder_handoff.h"
#include "objc.h"
#include "sim_media.h"

namespace {

using kestav_encoder_ring::sim_media::make_frame;
using kestav_encoder_ring::sim_media::PixelBuffer;

constexpr uint32_t WIDTH = 1920;
constexpr uint32_t HEIGHT = 1080;

void BM_ZeroCopyFrame(benchmark::State& state) {
  vistrel::objc::AutoreleasePool autorelease_pool;
  vistrel::ScreenCapture capture = vistrel::ScreenCapture::create();
  if (!capture.attach_encoder(WIDTH, HEIGHT, 60)) {
    state.SkipWithError("attachEncoder failed");
    return;
  }
  std::vector<PixelBuffer> frames;
  for (uint32_t phase = 0; phase < 12; ++phase)
    frames.push_back(
        make_frame(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, WIDTH, HEIGHT, phase));
  size_t next = 0;
  int64_t pts = 0;
  const uint64_t before = bench::heap_allocations.load();
  for (auto _ : state) {
    vistrel::submit_encoder_ring_frame(*capture.inner, frames[next].get(), pts += 16'667);
    next = (next + 1) % frames.size();
  }
  bench::report_allocations(state, before);
  capture.detach_encoder();
}

BENCHMARK(BM_ZeroCopyFrame)->Name("frame_hand_off/zero_copy_nv12_1920x1080");

}  // namespace

BENCHMARK_MAIN();
