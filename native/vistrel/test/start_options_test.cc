/*
 * Checks the path from the options given to a capture start to the size of its output. Normalizing
 * fills in defaults or refuses the options with an argument error, resolving picks the source size
 * in pixels, and capping shrinks that size to fit the limits. Sizes come out even and at least 2
 * on each side. Bad options are returned as errors, whereas a broken precondition in the two size
 * functions is a fault, which fault_of catches so its message can be compared.
 */
#include "start_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "fault_capture.h"

namespace vistrel {
namespace {

using vistrel::testing::fault_of;

constexpr double INF = std::numeric_limits<double>::infinity();
const double NAN_VALUE = std::nan("");

TEST(NormalizeStartOptions, Defaults) {
  // Missing options and an empty options object have to give the same result.
  for (const auto& options :
       {std::optional<ScreenCaptureStartOptions>{}, std::optional(ScreenCaptureStartOptions{})}) {
    const auto normalized = normalize_start_options(options);
    ASSERT_TRUE(normalized);
    EXPECT_FALSE(normalized->capture_rect);
    EXPECT_EQ(normalized->max_output_width, 3840u);
    EXPECT_EQ(normalized->max_output_height, 2160u);
    EXPECT_FALSE(normalized->shows_cursor);
    EXPECT_EQ(normalized->color_space, SckColorSpace::Srgb);
    EXPECT_EQ(normalized->pixel_format, SckPixelFormat::Yuv420VideoRange);
  }
}

TEST(NormalizeStartOptions, AcceptedValues) {
  // Size limits lose their lowest bit: 4097 becomes 4096 and 3 becomes 2. A limit of 1 becomes 0
  // that way, and 0 stands for the default.
  const struct {
    const char* what;
    ScreenCaptureStartOptions options;
    SckPixelFormat format;
    uint32_t max_w;
    uint32_t max_h;
  } cases[] = {
      {"full range", {.color_range = "full"}, SckPixelFormat::Yuv420FullRange, 3840, 2160},
      {"limited", {.color_range = "limited"}, SckPixelFormat::Yuv420VideoRange, 3840, 2160},
      {"rec709 is sRGB", {.color_space = "rec709"}, SckPixelFormat::Yuv420VideoRange, 3840, 2160},
      {"0 and 1 give the defaults",
       {.max_output_width = 0, .max_output_height = 1},
       SckPixelFormat::Yuv420VideoRange,
       3840,
       2160},
      {"2 and 3 give 2",
       {.max_output_width = 2, .max_output_height = 3},
       SckPixelFormat::Yuv420VideoRange,
       2,
       2},
      {"odd sizes made even",
       {.max_output_width = 4097, .max_output_height = 1081},
       SckPixelFormat::Yuv420VideoRange,
       4096,
       1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto normalized = normalize_start_options(c.options);
    ASSERT_TRUE(normalized);
    EXPECT_EQ(normalized->pixel_format, c.format);
    EXPECT_EQ(normalized->color_space, SckColorSpace::Srgb);
    EXPECT_EQ(normalized->max_output_width, c.max_w);
    EXPECT_EQ(normalized->max_output_height, c.max_h);
  }
  // Asking for cursor clicks is enough to show the cursor, which is otherwise hidden by default.
  const auto cursor =
      normalize_start_options(ScreenCaptureStartOptions{.show_cursor_clicks = true});
  EXPECT_TRUE(cursor->shows_cursor);
}

// Negative zero compares equal to zero, so it passes the non-negative check on the origin. The
// height 4294967295 is the largest u32 and still accepted; the refused cases below include the
// next integer.
TEST(NormalizeStartOptions, CaptureRectKeptUnroundedWithNegativeZeroOrigin) {
  const auto normalized = normalize_start_options(ScreenCaptureStartOptions{
      .capture_rect = ScreenCaptureRect{-0.0, 1e12, 100.25, 4294967295.0}});
  ASSERT_TRUE(normalized);
  ASSERT_TRUE(normalized->capture_rect);
  EXPECT_EQ(normalized->capture_rect->origin.y, 1e12);
  EXPECT_EQ(normalized->capture_rect->size.width, 100.25);
  EXPECT_EQ(normalized->capture_rect->size.height, 4294967295.0);
}

TEST(NormalizeStartOptions, RefusedValuesInCheckOrder) {
  const std::string origin = "ScreenCapture.start captureRect origin must be finite";
  const std::string size = "ScreenCapture.start captureRect size must be finite";
  const std::string bounds =
      "ScreenCapture.start captureRect requires non-negative x/y and positive width/height";
  const std::string too_big = "ScreenCapture.start captureRect width/height exceed u32";
  const std::string range = "ScreenCapture.start colorRange must be 'limited' or 'full'";
  const std::string space = "ScreenCapture.start colorSpace must be 'srgb' or 'rec709'";
  // Several rows break two rules at once to pin down which is reported: a bad origin before a bad
  // size, both before the bounds, the rectangle before colorRange, and colorRange before
  // colorSpace.
  const struct {
    ScreenCaptureStartOptions options;
    // The message is held by reference, so the strings above must stay alive as long as the table.
    const std::string& message;
  } cases[] = {
      {{.capture_rect = ScreenCaptureRect{NAN_VALUE, 0, 10, 10}}, origin},
      {{.capture_rect = ScreenCaptureRect{0, -INF, INF, 10}}, origin},
      {{.capture_rect = ScreenCaptureRect{0, 0, INF, 10}}, size},
      {{.capture_rect = ScreenCaptureRect{-1, 0, NAN_VALUE, 10}}, size},
      {{.capture_rect = ScreenCaptureRect{0, 0, 0, 10}}, bounds},
      {{.capture_rect = ScreenCaptureRect{0, 0, 10, -0.0}}, bounds},
      {{.capture_rect = ScreenCaptureRect{0, -0.5, 10, 10}}, bounds},
      {{.capture_rect = ScreenCaptureRect{0, 0, 4294967296.0, 10}}, too_big},
      {{.capture_rect = ScreenCaptureRect{0, 0, 0, 10}, .color_range = "bad"}, bounds},
      {{.color_range = "Full"}, range},
      {{.color_range = " full"}, range},
      {{.color_range = "x", .color_space = "y"}, range},
      {{.color_space = "SRGB"}, space},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto normalized = normalize_start_options(c.options);
    ASSERT_FALSE(normalized);
    EXPECT_EQ(normalized.error().status, napi_invalid_arg);
    EXPECT_EQ(normalized.error().message, c.message);
  }
}

TEST(ResolveSourcePixels, Cases) {
  // At 2x this gives 201 by 100.5, rounded to 201 by 101 and then made even as 200 by 100. At 1x,
  // 100.5 rounds to 101 and ends as 100, and 50.25 ends as 50.
  const CGRect capture{{10, 10}, {100.5, 50.25}};
  const CGRect content{{0, 0}, {1440, 900}};
  // The order of preference is capture rect, content rect, requested size, then source size. The
  // scale applies to the rects only, and one that is not finite and positive counts as 1. In the
  // last row 4294967295 * 4 is held at the u32 maximum, whose lowest bit is then cleared.
  const struct {
    const char* what;
    uint32_t req_w, req_h;
    std::optional<CGRect> capture_rect, content_rect;
    std::optional<float> scale;
    PixelSize expected;
  } cases[] = {
      {"capture rect at 2x, halves away from zero", 0, 0, capture, content, 2.0f, {200, 100}},
      {"capture rect wins over content rect", 640, 480, capture, content, 1.0f, {100, 50}},
      {"content rect ignores the request", 640, 480, std::nullopt, content, 2.0f, {2880, 1800}},
      {"scale 0 counts as 1", 0, 0, std::nullopt, content, 0.0f, {1440, 900}},
      {"negative scale", 0, 0, std::nullopt, content, -2.0f, {1440, 900}},
      {"NaN scale", 0, 0, std::nullopt, content, std::nanf(""), {1440, 900}},
      {"infinite scale",
       0,
       0,
       std::nullopt,
       content,
       std::numeric_limits<float>::infinity(),
       {1440, 900}},
      {"no scale", 0, 0, std::nullopt, content, std::nullopt, {1440, 900}},
      {"requested", 1280, 720, std::nullopt, std::nullopt, 2.0f, {1280, 720}},
      {"one requested side gives the source",
       1280,
       0,
       std::nullopt,
       std::nullopt,
       1.0f,
       {1920, 1080}},
      {"nothing requested", 0, 0, std::nullopt, std::nullopt, 1.0f, {1920, 1080}},
      {"1 x 1 becomes 2 x 2", 1, 1, std::nullopt, std::nullopt, 1.0f, {2, 2}},
      {"odd made even", 1281, 721, std::nullopt, std::nullopt, 1.0f, {1280, 720}},
      {"huge rect saturates",
       0,
       0,
       CGRect{{0, 0}, {4294967295.0, 3}},
       std::nullopt,
       4.0f,
       {4294967294u, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resolve_source_pixels(c.req_w, c.req_h, c.capture_rect, c.content_rect, c.scale, 1920,
                                    1080),
              c.expected);
  }
  // Normalizing refuses a rect without width, so an empty one arriving here is a broken
  // precondition and not a user error.
  EXPECT_EQ(fault_of([] {
              resolve_source_pixels(0, 0, CGRect{{0, 0}, {0, 5}}, std::nullopt, std::nullopt, 2, 2);
            }),
            "assertion failed: rect.size.width > 0.0");
}

TEST(CapOutputDims, Cases) {
  // One factor scales both sides, the smaller of the two ratios. For 1000x3000 in 3840x2160 that
  // is 2160 / 3000 = 0.72, giving 720x2160. Limits of 0 and 1 are raised to 2, as the last row
  // shows.
  const struct {
    uint32_t src_w, src_h, max_w, max_h;
    PixelSize expected;
  } cases[] = {
      {3840, 2160, 1920, 1080, {1920, 1080}},
      {1000, 3000, 3840, 2160, {720, 2160}},
      {1280, 720, 3840, 2160, {1280, 720}},  // never upscaled
      {8000, 2, 2, 2160, {2, 2}},            // a side rounding to 0 becomes 2
      {1920, 1080, 1281, 721, {1280, 720}},  // odd limits made even first
      {2, 2, 0, 1, {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.src_w << "x" << c.src_h << " in " << c.max_w << "x" << c.max_h);
    EXPECT_EQ(cap_output_dims(c.src_w, c.src_h, c.max_w, c.max_h), c.expected);
  }
  // The source must be at least 2 on each side, which the sizes from resolve_source_pixels
  // satisfy.
  EXPECT_EQ(fault_of([] { cap_output_dims(1, 100, 3840, 2160); }),
            "assertion failed: src_w >= min");
  EXPECT_EQ(fault_of([] { cap_output_dims(100, 0, 3840, 2160); }),
            "assertion failed: src_h >= min");
}

}  // namespace
}  // namespace vistrel
