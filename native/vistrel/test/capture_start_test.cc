/*
 * Checks how a start trims and records its capture id, and which refusals come before or after
 * that step. Each start is made to fail on purpose, so the error message shows how far it got and
 * the stored id shows what it left behind. The order under test is options, capture id, source id,
 * then the running check. The table's starts share one capture, so each row begins with the id
 * that the row before it left.
 */
#include "capture_start.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <macos_sim/control.h>

#include "start_options.h"

namespace vistrel {
namespace {

// Trimming has to go by code point, not by byte: the accented letters at both ends are multi-byte
// in UTF-8 and must survive whole. Text that is blank throughout gives no id, the same as empty
// text.
TEST(TrimCaptureId, UnicodeWhiteSpaceAtBothEnds) {
  const struct {
    const char* given;
    std::optional<std::string> expected;
  } cases[] = {
      {"  cap-1\t\n", "cap-1"},
      {"\u00a0\u3000id\u2028\u205f", "id"},
      {"\u0085\u1680a b\u2000\u200a", "a b"},    // inner blanks stay
      {"\u200bzero\u200b", "\u200bzero\u200b"},  // zero-width space is not white space
      {"\u00e9t\u00e9 ", "\u00e9t\u00e9"},
      {" \u2029 \v\f\r ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(trim_capture_id(c.given), c.expected);
  }
}

// A poisoned lock reads the same as no id, so this helper is used only before the lock is
// poisoned.
std::optional<std::string> recorded_capture_id(const ScreenCapture& capture) {
  auto guard = capture.inner->capture_id.lock();
  return guard ? **guard : std::nullopt;
}

// Refused starts that get past the options still record the capture id, one after the other on
// the same object, also while the capture counts as running.
TEST(StartCaptureId, RecordedBeforeTheSourceIdAndTheRunningCheck) {
  macos_sim::reset();
  ScreenCapture capture = ScreenCapture::create();
  const struct {
    const char* what;
    const char* source_id;
    std::optional<std::string> capture_id;
    std::optional<ScreenCaptureStartOptions> options;
    bool running;
    const char* message;
    std::optional<std::string> recorded;
  } cases[] = {
      {"bad source id", "x", "  cap ", std::nullopt, false,
       "ScreenCapture.start sourceId must be a u32 string", "cap"},
      {"bad options leave it", "x", "other", ScreenCaptureStartOptions{.color_range = "Full"},
       false, "ScreenCapture.start colorRange must be 'limited' or 'full'", "cap"},
      {"already running", "1", "\tnext", std::nullopt, true, "ScreenCapture is already running",
       "next"},
      {"blanks only clear it", "0", " \u3000 ", std::nullopt, false,
       "ScreenCapture.start sourceId must be > 0", std::nullopt},
      {"again", "x", "again", std::nullopt, false,
       "ScreenCapture.start sourceId must be a u32 string", "again"},
      {"none clears it", "x", std::nullopt, std::nullopt, false,
       "ScreenCapture.start sourceId must be a u32 string", std::nullopt},
  };
  // The rows cannot be reordered. The second fails on its options and so still shows "cap" from
  // the first; the third stores "next", which the blank id of the fourth then clears.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set directly, so the running check can be reached without a real stream.
    capture.inner->running = c.running;
    auto started = start_capture(PendingStart(capture.inner), c.source_id, "screen", 0, 0, 30,
                                 c.capture_id, c.options);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, c.message);
    EXPECT_EQ(recorded_capture_id(capture), c.recorded);
  }
  capture.inner->running = false;

  // The source id "1" is valid and the capture is not running, so the poisoned lock is what
  // refuses this start.
  capture.inner->capture_id.poison();
  auto started =
      start_capture(PendingStart(capture.inner), "1", "screen", 0, 0, 30, "late", std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().status, napi_generic_failure);
  EXPECT_EQ(started.error().message, "ScreenCapture capture_id lock poisoned");
}

}  // namespace
}  // namespace vistrel
