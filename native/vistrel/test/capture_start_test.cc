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

// A start stores its capture id only once it is past the already-running check, whatever
// happens after; a start refused up to there leaves the id of the capture as it was.
TEST(StartCaptureId, StoredOnlyByAStartPastTheRunningCheck) {
  macos_sim::reset();
  ScreenCapture capture = ScreenCapture::create();
  enum class Before { Idle, Running, StartInProgress, OldMacos };
  const struct {
    const char* what;
    const char* source_id;
    std::optional<std::string> capture_id;
    std::optional<ScreenCaptureStartOptions> options;
    Before before;
    const char* message;
    std::optional<std::string> recorded;
  } cases[] = {
      {"unknown display", "99", "  cap ", std::nullopt, Before::Idle,
       "No SCDisplay matches requested sourceId", "cap"},
      {"bad options", "99", "other", ScreenCaptureStartOptions{.color_range = "Full"}, Before::Idle,
       "ScreenCapture.start colorRange must be 'limited' or 'full'", "cap"},
      {"bad source id", "x", "other", std::nullopt, Before::Idle,
       "ScreenCapture.start sourceId must be a u32 string", "cap"},
      {"source id 0", "0", std::nullopt, std::nullopt, Before::Idle,
       "ScreenCapture.start sourceId must be > 0", "cap"},
      {"macOS too old", "1", "other", std::nullopt, Before::OldMacos,
       "vistrel requires macOS 12.3+ (ScreenCaptureKit). This Mac is running macOS 12.2.9. "
       "Native cursor-hidden screen capture unavailable; fall back to getDisplayMedia.",
       "cap"},
      {"already running", "1", "\tnext", std::nullopt, Before::Running,
       "ScreenCapture is already running", "cap"},
      {"overlapping start", "1", "next", std::nullopt, Before::StartInProgress,
       "ScreenCapture is already running", "cap"},
      {"blanks only clear it", "99", " \u3000 ", std::nullopt, Before::Idle,
       "No SCDisplay matches requested sourceId", std::nullopt},
      {"again", "99", "again", std::nullopt, Before::Idle,
       "No SCDisplay matches requested sourceId", "again"},
      {"none clears it", "99", std::nullopt, std::nullopt, Before::Idle,
       "No SCDisplay matches requested sourceId", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before == Before::OldMacos) {
      macos_sim::set_os_version(12, 2, 9);
    } else {
      macos_sim::set_os_version(14, 2, 1);
    }
    capture.inner->running = c.before == Before::Running;
    if (c.before == Before::StartInProgress) {
      ASSERT_TRUE(capture.inner->starts.try_claim());
    }
    auto started = start_capture(PendingStart(capture.inner), c.source_id, "screen", 0, 0, 30,
                                 c.capture_id, c.options);
    if (c.before == Before::StartInProgress) capture.inner->starts.release_claim();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, c.message);
    EXPECT_EQ(recorded_capture_id(capture), c.recorded);
  }
  capture.inner->running = false;
  macos_sim::reset();

  capture.inner->capture_id.poison();
  auto started =
      start_capture(PendingStart(capture.inner), "1", "screen", 0, 0, 30, "late", std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().status, napi_generic_failure);
  EXPECT_EQ(started.error().message, "ScreenCapture capture_id lock poisoned");
}

}  // namespace
}  // namespace vistrel
