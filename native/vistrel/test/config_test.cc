/*
 * Checks how a capture configuration is built, validated and written to a stream configuration
 * object. build_capture_config turns raw settings into a record, and apply_capture_config sends
 * that record on as Objective-C messages. The receiver is a class made at run time whose methods
 * write each message to one global recorder, so tests compare text in order of arrival. The
 * recorder can also deny that a selector exists, which imitates systems without the optional
 * setters. Filter getters read their answers from the same recorder.
 */
#include "config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>

#include "fault_capture.h"
#include "objc.h"
#include "objc_types.h"
#include "sck.h"

namespace vistrel {
namespace {

using ::testing::ElementsAre;
using vistrel::testing::fault_of;

// ---- A stream configuration and a content filter that record what they are sent ------------

struct Recorder {
  std::vector<std::string> messages;  // "selector value"
  // Hiding changes only the answer to respondsToSelector:. The method itself stays, so a setter
  // sent in spite of a NO would still show up in messages.
  std::set<std::string> hidden;       // selectors it answers NO for
  int responds_questions = 0;
  CGRect content_rect{};
  float point_pixel_scale = 1.0f;
};
// Method implementations are plain functions and the fake object has no fields for results, so
// everything is kept here. SetUp replaces it before each Recording test.
Recorder recorder;

// The selector name keeps its colon, so a queue depth of 8 is stored as "setQueueDepth: 8".
void record(SEL sel, const std::string& value) {
  recorder.messages.push_back(std::string(sel_getName(sel)) + " " + value);
}

BOOL responds_to_selector(id self, SEL, SEL asked) {
  // Counted before the hidden set is consulted, so questions answered NO count as well.
  ++recorder.responds_questions;
  if (recorder.hidden.contains(sel_getName(asked))) return NO;
  return class_respondsToSelector(object_getClass(self), asked) ? YES : NO;
}
void set_integer(id, SEL sel, NSInteger value) {
  record(sel, std::to_string(value));
}
void set_bool(id, SEL sel, BOOL value) {
  record(sel, value ? "YES" : "NO");
}
void set_os_type(id, SEL sel, OSType value) {
  record(sel, std::to_string(value));
}
// Flags and epoch are included because a CMTime without its valid flag is not a usable time, even
// when value and timescale are right.
void set_time(id, SEL sel, CMTime t) {
  record(sel, std::to_string(t.value) + "/" + std::to_string(t.timescale) + " flags " +
                  std::to_string(t.flags) + " epoch " + std::to_string(t.epoch));
}
void set_rect(id, SEL sel, CGRect r) {
  record(sel, std::to_string(r.origin.x) + "," + std::to_string(r.origin.y) + "," +
                  std::to_string(r.size.width) + "," + std::to_string(r.size.height));
}
// Copies the characters out, so that expectations compare the name's text and not the identity of
// the string object.
void set_cf_string(id, SEL sel, CFStringRef name) {
  char text[128] = {};
  CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8);
  record(sel, text);
}
CGRect content_rect(id, SEL) {
  return recorder.content_rect;
}
float point_pixel_scale(id, SEL) {
  return recorder.point_pixel_scale;
}

// A class name can be registered only once in a process, so the static initialiser builds the
// class on first use and later calls reuse it.
Class fake_class() {
  static Class cls = [] {
    Class made = objc_allocateClassPair(Nil, "ConfigTestRecorder", 0);
    // A root class of the GNU runtime declares its own isa.
    class_addIvar(made, "isa", sizeof(Class), 3, "#");
    // The type string gives the return type, then self, the selector and the arguments: "v@:q" is
    // a void method taking one 64-bit integer. It has to agree with the function's real signature.
    const auto add = [made](const char* name, IMP imp, const char* types) {
      class_addMethod(made, sel_registerName(name), imp, types);
    };
    // A root class inherits nothing, so even this basic question needs an implementation of its
    // own.
    add("respondsToSelector:", objc::as_imp(&responds_to_selector), "C@::");
    add("setQueueDepth:", objc::as_imp(&set_integer), "v@:q");
    add("setPixelFormat:", objc::as_imp(&set_os_type), "v@:I");
    add("setMinimumFrameInterval:", objc::as_imp(&set_time), "v@:{CMTime=qiIq}");
    add("setColorSpaceName:", objc::as_imp(&set_cf_string), "v@:^{__CFString=}");
    add("setCaptureDynamicRange:", objc::as_imp(&set_integer), "v@:q");
    add("setCapturesAudio:", objc::as_imp(&set_bool), "v@:C");
    add("setSampleRate:", objc::as_imp(&set_integer), "v@:q");
    add("setChannelCount:", objc::as_imp(&set_integer), "v@:q");
    add("setExcludesCurrentProcessAudio:", objc::as_imp(&set_bool), "v@:C");
    add("setScalesToFit:", objc::as_imp(&set_bool), "v@:C");
    add("setSourceRect:", objc::as_imp(&set_rect), "v@:{CGRect={CGPoint=dd}{CGSize=dd}}");
    add("contentRect", objc::as_imp(&content_rect), "{CGRect={CGPoint=dd}{CGSize=dd}}@:");
    add("pointPixelScale", objc::as_imp(&point_pixel_scale), "f@:");
    // Instance variables cannot be added once the class is registered, so isa has to come before
    // this call.
    objc_registerClassPair(made);
    return made;
  }();
  return cls;
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override { recorder = Recorder{}; }
  id object() {
    // Created through the runtime, because a root class has no alloc or init. The instance carries
    // no test state, so all tests can share it.
    static id instance = class_createInstance(fake_class(), 0);
    return instance;
  }
};

// ---- build_capture_config ----------------------------------------------------------------

TEST(BuildCaptureConfig, ValuesPassOrFallBackToTheDefaultRecord) {
  using F = SckPixelFormat;
  using C = SckColorSpace;
  const CaptureConfig defaults{};
  // Too high a frame rate is lowered, 240 to 120, while any other unusable value brings back the
  // whole default record. The audio limits apply even with audio off: 9 channels or 192001 Hz
  // still discard the chosen rate and format.
  const struct {
    const char* what;
    uint32_t fps;
    bool audio;
    uint32_t rate;
    uint32_t channels;
    F format;
    C space;
    // Written by position, this is frame rate, queue depth, sample rate, channels, format, colour
    // space and audio.
    CaptureConfig expected;
  } cases[] = {
      {"240 fps lowered", 240, false, 48000, 2, F::Yuv420VideoRange, C::Srgb, {.target_fps = 120}},
      {"1 fps", 1, false, 48000, 2, F::Yuv420VideoRange, C::Srgb, {.target_fps = 1}},
      {"audio bounds accepted",
       60,
       true,
       8000,
       1,
       F::Yuv420FullRange,
       C::Srgb,
       {60, 8, 8000, 1, F::Yuv420FullRange, C::Srgb, true}},
      {"upper audio bounds",
       60,
       true,
       192000,
       8,
       F::Bgra,
       C::DisplayP3,
       {60, 8, 192000, 8, F::Bgra, C::DisplayP3, true}},
      {"10-bit in P3 kept",
       24,
       false,
       48000,
       2,
       F::Argb2101010,
       C::DisplayP3,
       {24, 8, 48000, 2, F::Argb2101010, C::DisplayP3, false}},
      // Unusable combinations replace everything, frame rate and format included.
      {"10-bit in sRGB", 60, true, 48000, 2, F::Argb2101010, C::Srgb, defaults},
      {"9 channels, audio off", 60, false, 48000, 9, F::Yuv420FullRange, C::Srgb, defaults},
      {"7999 Hz", 60, true, 7999, 2, F::Bgra, C::Srgb, defaults},
      {"192001 Hz, audio off", 90, false, 192001, 2, F::Yuv420FullRange, C::Srgb, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_capture_config(c.fps, c.audio, c.rate, c.channels, c.format, c.space),
              c.expected);
  }
}

// Zero is treated as a caller's error: it is neither raised to the minimum nor replaced by the
// defaults, unlike 240 fps or 9 channels. The fault text names the check that stopped it.
TEST(BuildCaptureConfig, ZeroFrameRateOrChannelsFault) {
  EXPECT_EQ(fault_of([] {
              build_capture_config(0, false, 48000, 2, SckPixelFormat::Bgra, SckColorSpace::Srgb);
            }),
            "assertion failed: effective_fps >= FPS_MIN");
  EXPECT_EQ(fault_of([] {
              build_capture_config(30, false, 48000, 0, SckPixelFormat::Bgra, SckColorSpace::Srgb);
            }),
            "assertion failed: audio_channels >= 1");
}

// ---- apply_capture_config -----------------------------------------------------------------

TEST_F(Recording, AppliesEveryFieldInOrder) {
  // The minimum interval is 9/(10 × fps) seconds: 9/600 is 15 ms, nine tenths of the 16.7 ms frame
  // time at 60 fps. With audio off, the sample rate, channel count and own-audio exclusion are not
  // sent.
  apply_capture_config(object(), CaptureConfig{.target_fps = 60});
  EXPECT_THAT(recorder.messages,
              ElementsAre("setQueueDepth: 8", "setPixelFormat: 875704438",  // '420v'
                          "setMinimumFrameInterval: 9/600 flags 1 epoch 0",
                          "setColorSpaceName: kCGColorSpaceSRGB", "setCaptureDynamicRange: 0",
                          "setCapturesAudio: NO"));
}

TEST_F(Recording, AudioAndHighDynamicRange) {
  // The 10-bit format switches the dynamic range from 0 to 1, and audio adds three messages after
  // setCapturesAudio:. At 120 fps the interval is 9/1200 s, or 7.5 ms.
  apply_capture_config(object(), CaptureConfig{120, 4, 44100, 1, SckPixelFormat::Argb2101010,
                                               SckColorSpace::DisplayP3, true});
  EXPECT_THAT(recorder.messages,
              ElementsAre("setQueueDepth: 4", "setPixelFormat: 1815162994",  // 'l10r'
                          "setMinimumFrameInterval: 9/1200 flags 1 epoch 0",
                          "setColorSpaceName: kCGColorSpaceDisplayP3", "setCaptureDynamicRange: 1",
                          "setCapturesAudio: YES", "setSampleRate: 44100", "setChannelCount: 1",
                          "setExcludesCurrentProcessAudio: YES"));
}

TEST_F(Recording, OptionalSettersThatAreMissingAreSkippedAndAskedEveryTime) {
  recorder.hidden = {"setColorSpaceName:", "setCaptureDynamicRange:", "setSampleRate:",
                     "setExcludesCurrentProcessAudio:"};
  const CaptureConfig config{30, 8, 48000, 2, SckPixelFormat::Bgra, SckColorSpace::Srgb, true};
  apply_capture_config(object(), config);
  EXPECT_THAT(recorder.messages,
              ElementsAre("setQueueDepth: 8", "setPixelFormat: 1111970369",  // 'BGRA'
                          "setMinimumFrameInterval: 9/300 flags 1 epoch 0", "setCapturesAudio: YES",
                          "setChannelCount: 2"));
  // Fewer questions than the nine setters that a configuration with audio can send, so some are
  // sent without asking.
  EXPECT_EQ(recorder.responds_questions, 6);
  apply_capture_config(object(), config);
  // The count doubles on the second call, so the answers are not remembered between calls.
  EXPECT_EQ(recorder.responds_questions, 12);
}

TEST_F(Recording, BrokenRecordsFault) {
  using F = SckPixelFormat;
  using C = SckColorSpace;
  // These records are written by hand and so bypass build_capture_config, which shows that
  // applying one checks it again. Numeric limits are probed one step outside: 0 and 121 fps,
  // depths 0 and 17, 7999 and 192001 Hz, 0 and 9 channels.
  const struct {
    CaptureConfig config;
    const char* fault;
  } cases[] = {
      {{.target_fps = 0}, "assertion failed: self.target_fps >= FPS_MIN"},
      {{.target_fps = 121}, "assertion failed: self.target_fps <= FPS_MAX"},
      {{.queue_depth = 0}, "assertion failed: self.queue_depth >= QUEUE_DEPTH_MIN"},
      {{.queue_depth = 17}, "assertion failed: self.queue_depth <= QUEUE_DEPTH_MAX"},
      {{30, 8, 48000, 2, F::Argb2101010, C::Srgb, false},
       "assertion failed: capture.color_space() == SckColorSpace::DisplayP3"},
      {{30, 8, 7999, 2, F::Bgra, C::Srgb, true},
       "assertion failed: self.audio_sample_rate_hz >= AUDIO_SAMPLE_RATE_MIN_HZ"},
      {{30, 8, 192001, 2, F::Bgra, C::Srgb, true},
       "assertion failed: self.audio_sample_rate_hz <= AUDIO_SAMPLE_RATE_MAX_HZ"},
      {{30, 8, 48000, 0, F::Bgra, C::Srgb, true},
       "assertion failed: self.audio_channels >= AUDIO_CHANNEL_COUNT_MIN"},
      {{30, 8, 48000, 9, F::Bgra, C::Srgb, true},
       "assertion failed: self.audio_channels <= AUDIO_CHANNEL_COUNT_MAX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(fault_of([&] { apply_capture_config(object(), c.config); }), c.fault);
  }
  // With audio off the audio values are neither checked nor sent.
  recorder.messages.clear();
  // Zero hertz and zero channels pass here, whereas build_capture_config judges the audio values
  // even with audio off. setCapturesAudio: is the last message, hence back().
  apply_capture_config(object(), CaptureConfig{30, 8, 0, 0, F::Bgra, C::Srgb, false});
  EXPECT_EQ(recorder.messages.back(), "setCapturesAudio: NO");
}

// The pairing of format and colour space is checked at the dynamic range step, whether or not that
// setter exists.
TEST_F(Recording, HdrInSrgbFaultsAfterTheEarlierStepsEvenWithoutDynamicRange) {
  recorder.hidden = {"setCaptureDynamicRange:"};
  EXPECT_EQ(fault_of([&] {
              apply_capture_config(object(),
                                   CaptureConfig{30, 8, 48000, 2, SckPixelFormat::Argb2101010,
                                                 SckColorSpace::Srgb, false});
            }),
            "assertion failed: capture.color_space() == SckColorSpace::DisplayP3");
  // Queue depth, pixel format, frame interval and colour space were already sent, so a fault at
  // this point leaves the object partly configured.
  EXPECT_EQ(recorder.messages.size(), 4u);
}

// ---- Optional setters and getters ---------------------------------------------------------

TEST_F(Recording, SourceRectChecksItsSizeWhetherOrNotTheSetterExists) {
  // Only the size is checked, so a negative origin is passed through unchanged. The result tells
  // whether the setter was there to be called.
  EXPECT_TRUE(cfg_set_source_rect_if_available(object(), CGRect{{-5, 2}, {100.5, 50}}));
  EXPECT_THAT(recorder.messages,
              ElementsAre("setSourceRect: -5.000000,2.000000,100.500000,50.000000"));

  recorder.hidden = {"setSourceRect:"};
  EXPECT_FALSE(cfg_set_source_rect_if_available(object(), CGRect{{0, 0}, {10, 10}}));
  const double nan = std::nan("");
  // The setter is still hidden here, so the size check does not depend on it. NaN faults because
  // the condition is "greater than zero", which is false for NaN; a test for "zero or less" would
  // let it through.
  const struct {
    CGSize size;
    const char* fault;
  } cases[] = {
      {{0, 10}, "assertion failed: rect.size.width > 0.0"},
      {{nan, 10}, "assertion failed: rect.size.width > 0.0"},
      {{10, -1}, "assertion failed: rect.size.height > 0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of([&] {
                cfg_set_source_rect_if_available(object(), {{0, 0}, c.size});
              }),
              c.fault);
  }
  // Still the one message from the first call: neither the missing setter nor the faulting sizes
  // sent anything.
  EXPECT_EQ(recorder.messages.size(), 1u);
}

TEST_F(Recording, SetterRangeChecks) {
  // With the setters hidden, a fault can come only from a check made regardless of whether the
  // setter exists.
  recorder.hidden = {"setSampleRate:", "setChannelCount:", "setColorSpaceName:"};
  EXPECT_EQ(fault_of([&] { cfg_set_audio_sample_rate_if_available(object(), 7999); }),
            "assertion failed: sample_rate_hz >= AUDIO_SAMPLE_RATE_MIN_HZ");
  EXPECT_EQ(fault_of([&] { cfg_set_audio_sample_rate_if_available(object(), 192001); }),
            "assertion failed: sample_rate_hz <= AUDIO_SAMPLE_RATE_MAX_HZ");
  EXPECT_EQ(fault_of([&] { cfg_set_audio_channel_count_if_available(object(), 0); }),
            "assertion failed: channels >= AUDIO_CHANNEL_COUNT_MIN");
  EXPECT_EQ(fault_of([&] { cfg_set_audio_channel_count_if_available(object(), 9); }),
            "assertion failed: channels <= AUDIO_CHANNEL_COUNT_MAX");
  CFStringRef empty = CFStringCreateWithCString(kCFAllocatorDefault, "", kCFStringEncodingUTF8);
  EXPECT_EQ(fault_of([&] { cfg_set_color_space_name_if_available(object(), empty); }),
            "assertion failed: !name.is_empty()");
  // The test created the string and so owns it; the release waits until the faulting call has
  // finished using it.
  CFRelease(empty);
}

// A width or height of zero or less means no rectangle, while a negative origin is valid and is
// kept. The last row has a good rectangle but hides the getter, so nothing is returned.
TEST_F(Recording, FilterContentRect) {
  const struct {
    CGRect rect;
    bool offered;
    std::optional<CGRect> expected;
  } cases[] = {
      {{{0, 0}, {1920, 1080}}, true, CGRect{{0, 0}, {1920, 1080}}},
      {{{-100, -50}, {640, 480}}, true, CGRect{{-100, -50}, {640, 480}}},
      {{{0, 0}, {0, 1080}}, true, std::nullopt},
      {{{0, 0}, {1920, -1}}, true, std::nullopt},
      {{{0, 0}, {1920, 1080}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    recorder.content_rect = c.rect;
    // Assigned on every row, so a selector hidden by one row does not stay hidden for the next.
    recorder.hidden = c.offered ? std::set<std::string>{} : std::set<std::string>{"contentRect"};
    const auto got = filter_content_rect_if_available(object());
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      // Compared field by field, because CGRect is a plain C struct without an equality operator.
      EXPECT_EQ(got->origin.x, c.expected->origin.x);
      EXPECT_EQ(got->origin.y, c.expected->origin.y);
      EXPECT_EQ(got->size.width, c.expected->size.width);
      EXPECT_EQ(got->size.height, c.expected->size.height);
    }
  }
}

TEST_F(Recording, FilterPointPixelScale) {
  // The smallest positive float is accepted, so the rule is positive and finite, not positive and
  // normal. Zero, negative values, infinity and NaN give no scale.
  const float subnormal = std::numeric_limits<float>::denorm_min();
  const struct {
    float scale;
    std::optional<float> expected;
  } cases[] = {
      {2.0f, 2.0f},
      {subnormal, subnormal},
      {0.0f, std::nullopt},
      {-1.0f, std::nullopt},
      {std::numeric_limits<float>::infinity(), std::nullopt},
      {std::nanf(""), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    recorder.point_pixel_scale = c.scale;
    EXPECT_EQ(filter_point_pixel_scale_if_available(object()), c.expected);
  }
  recorder.hidden = {"pointPixelScale"};
  // A scale the getter would accept, so the empty result comes from the hidden selector and not
  // from the value left by the last row.
  recorder.point_pixel_scale = 2.0f;
  EXPECT_EQ(filter_point_pixel_scale_if_available(object()), std::nullopt);
}

}  // namespace
}  // namespace vistrel
