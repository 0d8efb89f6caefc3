// The zero-copy path per frame: the frame's own IOSurface retained, its use count raised and
// queued by EncoderAttachment::submit_external_surface. With no consumer the queue stays full,
// so every frame also pushes the oldest one out (use count and retain given back).
#include <benchmark/benchmark.h>
#include <macos_sim/media.h>

#include <cstdint>
#include <vector>

#include "alloc_counter.h"
#include "encoder_attach.h"
#include "objc.h"

namespace {

namespace ring = kestav_encoder_ring;

constexpr uint32_t WIDTH = 1920;
constexpr uint32_t HEIGHT = 1080;

void BM_ZeroCopy(benchmark::State& state) {
  vistrel::objc::AutoreleasePool autorelease_pool;
  auto attachment = vistrel::EncoderAttachment::try_new_with_frame_rate(
      WIDTH, HEIGHT, ring::EncoderFrameRate{60, 1});
  // A few capture surfaces in rotation, as a capture's surface pool would hand them out.
  std::vector<IOSurfaceRef> surfaces;
  for (int n = 0; n < 12; ++n)
    surfaces.push_back(
        macos_sim::make_surface(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, WIDTH, HEIGHT));
  if (!attachment) {
    state.SkipWithError("setup failed");
    return;
  }
  size_t next = 0;
  int64_t pts = 0;
  const uint64_t before = bench::heap_allocations.load();
  for (auto _ : state) {
    IOSurfaceRef surface = surfaces[next];
    next = (next + 1) % surfaces.size();
    CFRetain(surface);  // handed over to the attachment
    if (!(*attachment)->submit_external_surface(surface, pts += 16'667)) {
      state.SkipWithError("submission failed");
      break;
    }
  }
  bench::report_allocations(state, before);
  attachment->reset();
  for (IOSurfaceRef surface : surfaces) CFRelease(surface);
}

BENCHMARK(BM_ZeroCopy)->Name("zero_copy/nv12_1920x1080");

}  // namespace

BENCHMARK_MAIN();
