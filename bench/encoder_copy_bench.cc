// The copy path per frame: EncoderAttachment::submit_with_blit (reserve a slot, transfer the
// frame into it, commit) next to its floor, the simulated pixel transfer of the same frame alone
// into slot buffers taken in turn as the ring takes them (so both write the same eight surfaces
// and meet the same caches). Their ratio is the cost of the hand-off around the copy.
#include <benchmark/benchmark.h>
#include <macos_sim/media.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "encoder_attach.h"
#include "objc.h"
#include "sim_media.h"

namespace {

namespace ring = kestav_encoder_ring;

using kestav_encoder_ring::sim_media::make_frame;
using kestav_encoder_ring::sim_media::PixelBuffer;

constexpr uint32_t OUT_WIDTH = 1920;
constexpr uint32_t OUT_HEIGHT = 1080;

struct Source {
  OSType format;
  uint32_t width;
  uint32_t height;
};

void BM_CopyPath(benchmark::State& state, Source frame) {
  vistrel::objc::AutoreleasePool autorelease_pool;
  PixelBuffer source = make_frame(frame.format, frame.width, frame.height);
  auto attachment = vistrel::EncoderAttachment::try_new_with_frame_rate(
      OUT_WIDTH, OUT_HEIGHT, ring::EncoderFrameRate{60, 1});
  if (!source || !attachment) {
    state.SkipWithError("setup failed");
    return;
  }
  int64_t pts = 0;
  const uint64_t before = bench::heap_allocations.load();
  for (auto _ : state) {
    if (!(*attachment)->submit_with_blit(source.get(), pts += 16'667)) {
      state.SkipWithError("copy failed");
      return;
    }
  }
  bench::report_allocations(state, before);
}

void BM_TransferFloor(benchmark::State& state, Source frame) {
  vistrel::objc::AutoreleasePool autorelease_pool;
  PixelBuffer source = make_frame(frame.format, frame.width, frame.height);
  auto session = ring::VtPixelTransfer::create();
  std::vector<ring::OwnedIoSurface> slots;
  std::vector<PixelBuffer> destinations;
  for (uint32_t slot = 0; slot < ring::NUM_SLOTS; ++slot) {
    auto surface = ring::OwnedIoSurface::create_nv12(OUT_WIDTH, OUT_HEIGHT);
    if (!surface) break;
    auto buffer = ring::VtPixelTransfer::wrap_iosurface(surface->get(), OUT_WIDTH, OUT_HEIGHT);
    if (!buffer) break;
    slots.push_back(std::move(*surface));
    destinations.emplace_back(*buffer);
  }
  if (!source || !session || destinations.size() != ring::NUM_SLOTS) {
    state.SkipWithError("setup failed");
    return;
  }
  size_t next = 0;
  const uint64_t before = bench::heap_allocations.load();
  for (auto _ : state) {
    if (!session->transfer(source.get(), destinations[next].get())) {
      state.SkipWithError("transfer failed");
      return;
    }
    next = (next + 1) % destinations.size();
  }
  bench::report_allocations(state, before);
}

}  // namespace

int main(int argc, char** argv) {
  const struct {
    const char* name;
    Source source;
  } frames[] = {
      {"bgra_1920x1080", {kCVPixelFormatType_32BGRA, 1920, 1080}},
      {"nv12_1280x720", {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 1280, 720}},
  };
  for (const auto& frame : frames) {
    benchmark::RegisterBenchmark((std::string("copy_path/") + frame.name).c_str(), BM_CopyPath,
                                 frame.source)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("floor/") + frame.name).c_str(), BM_TransferFloor,
                                 frame.source)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
