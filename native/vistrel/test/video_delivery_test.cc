/*
 * Checks timestamp conversion, delivery of samples to a host that is shutting down, and the lookup
 * of a bus sink. A fake function table stands in for the host: it answers that it is closing until
 * told otherwise, and keeps released functions so they can be finalised later. Once a call gets
 * that answer, the capture stops delivering video and audio until a lifecycle callback is set
 * again. The fake's state is a single global, so the order of steps in that test matters.
 */
#include "video_delivery.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "audio_delivery.h"
#include "capture.h"
#include "encoder_attach.h"
#include "macos_sim/media.h"
#include "napi/napi.h"

namespace vistrel {
namespace {

constexpr int64_t INT64_MAX_VALUE = std::numeric_limits<int64_t>::max();
constexpr int64_t INT64_MIN_VALUE = std::numeric_limits<int64_t>::min();

TEST(PtsUs, ExactQuotientTruncatedAndClamped) {
  // Negative results and timescales of zero or below give 0, and results too large stay at the
  // 64-bit maximum. For the largest value over the largest timescale the quotient is 4294967298
  // with remainder 1, and that remainder adds less than a microsecond.
  const struct {
    int64_t value;
    int32_t timescale;
    int64_t pts_us;
  } cases[] = {
      {1500, 1000, 1500000},
      {90000, 90000, 1000000},
      {1, 3, 333333},
      {2, 3, 666666},  // truncated, not rounded
      {-1, 3, 0},
      {0, 0, 0},
      {12345, 0, 0},
      {12345, -1, 0},
      // value * 1e6 overflows 64 bits but not the 128-bit product.
      {INT64_MAX_VALUE, 1, INT64_MAX_VALUE},
      {INT64_MAX_VALUE, 1000000, INT64_MAX_VALUE},
      {INT64_MAX_VALUE, std::numeric_limits<int32_t>::max(), 4294967298000000},
      {INT64_MIN_VALUE, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << "/" << c.timescale);
    EXPECT_EQ(pts_us_from_cmtime(CMTime{c.value, c.timescale, kCMTimeFlags_Valid, 0}), c.pts_us);
  }
}

// A host whose thread-safe functions answer napi_closing while `closing` is set.
struct ClosingHost {
  bool closing = true;
  int calls = 0;
  // Released functions; a host finalises them later, never inside the release call.
  std::vector<napi_threadsafe_function> released;
};
// The table entries are plain function pointers and cannot capture anything, so their shared state
// has to live outside them.
ClosingHost closing_host;

// Holds what the host was given at creation and needs again later: the call function with its
// context for delivery, and the finaliser with its data for the end.
struct FakeThreadsafeFunction {
  napi_finalize finalize;
  void* finalize_data;
  void* context;
  napi_threadsafe_function_call_js call_js;
};

napi::Functions closing_table() {
  // Starting from the standby table leaves every function not replaced below with its standby
  // behaviour.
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
            new FakeThreadsafeFunction{finalize, finalize_data, context, call_js});
        return napi_ok;
      };
  table.napi_call_threadsafe_function = [](napi_threadsafe_function tsfn, void* data,
                                           napi_threadsafe_function_call_mode) {
    // Counted before the closing check, so a refused call shows up in the total as well.
    ++closing_host.calls;
    if (closing_host.closing) return napi_closing;
    // Delivered: the call-JS function without an environment only frees the message.
    auto* fake = reinterpret_cast<FakeThreadsafeFunction*>(tsfn);
    fake->call_js(nullptr, nullptr, fake->context, data);
    return napi_ok;
  };
  table.napi_release_threadsafe_function = [](napi_threadsafe_function tsfn,
                                              napi_threadsafe_function_release_mode) {
    closing_host.released.push_back(tsfn);
    return napi_ok;
  };
  return table;
}

TEST(ClosingHost, StopsVideoAndAudioUntilALifecycleCallbackIsSetAgain) {
  napi::install_table(closing_table());
  // The environment and function are made-up handles. The fake table only passes them by and never
  // looks behind them.
  const auto env = reinterpret_cast<napi_env>(0x1);
  const auto function = reinterpret_cast<napi_value>(0x2);
  macos_sim::PixelBufferSpec pixel_spec;
  pixel_spec.format = kCVPixelFormatType_32BGRA;
  pixel_spec.width = 64;
  pixel_spec.height = 64;
  CVPixelBufferRef pixels = macos_sim::make_pixel_buffer(pixel_spec);
  macos_sim::VideoSampleSpec video_spec;
  video_spec.image = pixels;
  CMSampleBufferRef video = macos_sim::make_video_sample_buffer(video_spec);
  macos_sim::AudioSampleSpec audio_spec;
  audio_spec.frames = 64;
  CMSampleBufferRef audio = macos_sim::make_audio_sample_buffer(audio_spec);
  {
    // The capture lives in this inner block so that it is destroyed, and has released its
    // functions, before the finalisers run below.
    ScreenCapture capture = ScreenCapture::create();
    CaptureInner& inner = *capture.inner;
    inner.running = true;
    ASSERT_TRUE(capture.set_lifecycle_callback(env, function).has_value());
    ASSERT_TRUE(capture.set_audio_frame_callback(env, function).has_value());
    ASSERT_TRUE(capture.attach_encoder(64, 64, std::nullopt).has_value());
    const auto encoder_submitted = [&] {
      // The attachment slot is read under its shared lock, which is dropped again when the lambda
      // returns.
      std::shared_lock lock(inner.encoder_attachment.lock);
      return inner.encoder_attachment.value->stats().submitted;
    };

    // The no-sink diagnostic meets the closing host.
    deliver_video_sample_buffer(inner, video);
    EXPECT_EQ(inner.frames_dropped_without_sink, 1u);
    // The encoder gets the frame even though no sink is registered; the frame is counted as
    // dropped without a sink all the same.
    EXPECT_EQ(encoder_submitted(), 1u);
    EXPECT_TRUE(inner.callbacks_closing);
    EXPECT_EQ(closing_host.calls, 1);

    // Neither video nor audio goes anywhere now, a new audio-frame callback notwithstanding.
    ASSERT_TRUE(capture.set_audio_frame_callback(env, function).has_value());
    deliver_video_sample_buffer(inner, video);
    deliver_audio_sample_buffer(inner, audio);
    EXPECT_EQ(inner.frames_dropped_without_sink, 1u);
    EXPECT_EQ(encoder_submitted(), 1u);
    EXPECT_EQ(closing_host.calls, 1);
    // Audio is turned away before it takes a buffer from the pool, so the total of acquired
    // buffers has not moved.
    EXPECT_EQ(inner.audio_frame_pool.inner->acquired_total, 0u);

    closing_host.closing = false;
    // Setting the lifecycle callback is what clears the closing flag; the audio callback set above
    // left it in place.
    ASSERT_TRUE(capture.set_lifecycle_callback(env, function).has_value());
    EXPECT_FALSE(inner.callbacks_closing);
    deliver_video_sample_buffer(inner, video);
    deliver_audio_sample_buffer(inner, audio);
    EXPECT_EQ(inner.frames_dropped_without_sink, 2u);
    EXPECT_EQ(encoder_submitted(), 2u);
    EXPECT_EQ(closing_host.calls, 2);  // the audio frame; the no-sink diagnostic was sent once
    // The fake host ran the call function, which freed the message and so returned its buffer to
    // the pool.
    EXPECT_EQ(inner.audio_frame_pool.inner->in_use, 0u);
    inner.running = false;
  }
  // The finalisers run only now, with the capture already gone, so they may rely on nothing but
  // the data recorded at creation.
  for (napi_threadsafe_function tsfn : closing_host.released) {
    auto* fake = reinterpret_cast<FakeThreadsafeFunction*>(tsfn);
    fake->finalize(nullptr, fake->finalize_data, fake->context);
    delete fake;
  }
  CFRelease(audio);
  CFRelease(video);
  CVPixelBufferRelease(pixels);
  // The table is shared by the whole process, so the standby one is put back for the tests that
  // follow.
  napi::install_table(napi::standby_functions());
}

TEST(BusSinkFor, NothingRegisteredMeansNoSinkWhateverTheCaptureId) {
  ScreenCapture capture = ScreenCapture::create();
  CaptureInner& inner = *capture.inner;
  EXPECT_EQ(bus_sink_for(inner), nullptr);
  **inner.capture_id.lock() = "cap-running";
  EXPECT_EQ(bus_sink_for(inner), nullptr);
  // A poisoned id mutex is no sink either, rather than a fault on the sample queue.
  inner.capture_id.poison();
  EXPECT_EQ(bus_sink_for(inner), nullptr);
  EXPECT_EQ(copy_capture_id(inner), std::nullopt);
  // The slot is read directly to show that none of the lookups above stored a sink in it.
  std::shared_lock lock(inner.bus_sink.lock);
  EXPECT_EQ(inner.bus_sink.value, nullptr);
}

}  // namespace
}  // namespace vistrel
