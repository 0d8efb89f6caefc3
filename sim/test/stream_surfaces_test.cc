// The surfaces a stream renders its frames into: a pool of queueDepth surfaces, of which only
// those nobody holds are rendered into.
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include <macos_sim/control.h>
#include <macos_sim/media.h>

#include "sim_test.h"

namespace macos_sim {
namespace {

using testing::cls;
using testing::msg;

class StreamSurfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    baseline_ = live_counts();
  }
  void TearDown() override {
    for (CVPixelBufferRef frame : frames_) CVPixelBufferRelease(frame);
    release(stream_);
    reset();
    EXPECT_EQ(live_counts(), baseline_);
  }

  // A live stream (+1, released at the end) whose configuration sets `queue_depth`, if any.
  int64_t make_stream(std::optional<NSInteger> queue_depth) {
    id display = make<DisplaySpec>(objc_getClass("SCDisplay"), DisplaySpec{});
    id empty = msg(cls("NSArray"), "new");
    id filter = msg(msg(cls("SCContentFilter"), "alloc"),
                    "initWithDisplay:excludingWindows:", display, empty);
    id config = msg(cls("SCStreamConfiguration"), "new");
    if (queue_depth) msg<void>(config, "setQueueDepth:", *queue_depth);
    stream_ = msg(msg(cls("SCStream"), "alloc"), "initWithFilter:configuration:delegate:", filter,
                  config, nullptr);
    for (id object : {display, empty, filter, config}) release(object);
    return streams().back().id;
  }

  // Renders frames of `spec` until the pool refuses one; answers how many it rendered and keeps
  // them (released at the end).
  size_t render_until_refused(int64_t stream_id, const PixelBufferSpec& spec) {
    size_t rendered = 0;
    while (auto frame = render_stream_frame(stream_id, spec)) {
      frames_.push_back(*frame);
      if (++rendered > 64) break;
    }
    EXPECT_EQ(render_stream_frame(stream_id, spec).error(), RenderRefusal::NoFreeSurface);
    return rendered;
  }

  std::map<std::string, int64_t> baseline_;
  id stream_ = nullptr;
  std::vector<CVPixelBufferRef> frames_;
};

constexpr PixelBufferSpec NV12{.width = 64, .height = 32};

TEST_F(StreamSurfaces, PoolHoldsQueueDepthSurfaces) {
  EXPECT_EQ(render_stream_frame(99, NV12).error(), RenderRefusal::NoLiveStream);
  EXPECT_EQ(render_until_refused(make_stream(8), NV12), 8u);
  std::set<IOSurfaceID> ids;
  for (CVPixelBufferRef frame : frames_)
    ids.insert(IOSurfaceGetID(CVPixelBufferGetIOSurface(frame)));
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(live_count("IOSurface"), 8);
}

TEST_F(StreamSurfaces, PoolWithoutConfiguredDepthHoldsThree) {
  EXPECT_EQ(render_until_refused(make_stream(std::nullopt), NV12), 3u);
}

// A stream stalls while every surface of its pool is held, and renders again into the first
// surface that is let go: one that someone still retains or holds a use count on is not.
TEST_F(StreamSurfaces, StreamStallsWhileEverySurfaceIsHeldAndResumesWhenOneIsLetGo) {
  const int64_t stream_id = make_stream(3);
  ASSERT_EQ(render_until_refused(stream_id, NV12), 3u);

  IOSurfaceRef surface = CVPixelBufferGetIOSurface(frames_[0]);
  const IOSurfaceID surface_id = IOSurfaceGetID(surface);
  EXPECT_EQ(IOSurfaceGetUseCount(surface), 1);  // the frame's buffer holds one
  CFRetain(surface);
  IOSurfaceIncrementUseCount(surface);
  CVPixelBufferRelease(frames_[0]);
  frames_.erase(frames_.begin());
  EXPECT_EQ(render_stream_frame(stream_id, NV12).error(), RenderRefusal::NoFreeSurface);
  CFRelease(surface);  // still in use
  EXPECT_EQ(render_stream_frame(stream_id, NV12).error(), RenderRefusal::NoFreeSurface);
  IOSurfaceDecrementUseCount(surface);

  auto frame = render_stream_frame(stream_id, {.width = 64, .height = 32, .pattern_phase = 4});
  ASSERT_TRUE(frame.has_value());
  frames_.push_back(*frame);
  EXPECT_EQ(IOSurfaceGetID(CVPixelBufferGetIOSurface(*frame)), surface_id);
  EXPECT_EQ(read_plane(*frame, 1), test_pattern(fourcc("420v"), 64, 32, 4)[1]);
}

// The pool's surfaces are laid out as CoreVideo describes each format to IOSurface; a free
// surface is made anew for a frame of another shape.
TEST_F(StreamSurfaces, SurfacesTakeTheShapeOfTheirFrames) {
  const int64_t stream_id = make_stream(1);
  auto nv12 = render_stream_frame(stream_id, NV12);
  ASSERT_TRUE(nv12.has_value());
  EXPECT_EQ(IOSurfaceGetPlaneCount(CVPixelBufferGetIOSurface(*nv12)), 2u);
  EXPECT_EQ(IOSurfaceGetWidthOfPlane(CVPixelBufferGetIOSurface(*nv12), 1), 32u);
  CVPixelBufferRelease(*nv12);

  auto bgra = render_stream_frame(stream_id, {.format = fourcc("BGRA"), .width = 16, .height = 8});
  ASSERT_TRUE(bgra.has_value());
  frames_.push_back(*bgra);
  IOSurfaceRef surface = CVPixelBufferGetIOSurface(*bgra);
  EXPECT_EQ(IOSurfaceGetPixelFormat(surface), fourcc("BGRA"));
  EXPECT_EQ(IOSurfaceGetPlaneCount(surface), 0u);
  EXPECT_EQ(live_count("IOSurface"), 1);
}

}  // namespace
}  // namespace macos_sim
