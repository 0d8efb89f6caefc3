/*
 * Checks three steps that build on one another: reading a version from a guard literal, comparing
 * versions by component, and turning a version into a support verdict with its message. The two
 * sentence helpers rebuild the expected messages word for word, so a change to the wording in
 * classify_support must be made here as well. The tests share no state and can run in any order.
 */
#include "os_version.h"

#include <gtest/gtest.h>

#include <tuple>

namespace vistrel {
namespace {

std::string supported_sentence(const std::string& v) {
  return "vistrel supported on macOS " + v + " (ScreenCaptureKit, requires macOS 12.3+).";
}

std::string unsupported_sentence(const std::string& v) {
  return "vistrel requires macOS 12.3+ (ScreenCaptureKit). This Mac is running macOS " + v +
         ". Native cursor-hidden screen capture unavailable; fall back to getDisplayMedia.";
}

// An availability guard's version reads as macOS writes it: 10.15 is above 10.2.
TEST(MacosVersionLiteral, GuardsCompareByComponent) {
  constexpr MacosVersion catalina = macos_version_literal("10.15");
  constexpr MacosVersion patched = macos_version_literal("10.11.2");
  EXPECT_EQ(std::make_tuple(catalina.major, catalina.minor, catalina.patch),
            std::make_tuple(10, 15, 0));
  EXPECT_EQ(std::make_tuple(patched.major, patched.minor, patched.patch),
            std::make_tuple(10, 11, 2));
  EXPECT_TRUE(is_at_least({10, 15, 7}, catalina));
  EXPECT_FALSE(is_at_least({10, 15, 7}, macos_version_literal("11.0")));
  EXPECT_TRUE(is_at_least({10, 15, 0}, macos_version_literal("10.2")));
  // These two differ in the patch alone, so 10.11.1 must fail against 10.11.2 even though major
  // and minor match.
  EXPECT_FALSE(is_at_least({10, 11, 1}, patched));
}

TEST(ClassifySupportTest, VersionsAgainstTheMinimum) {
  struct Case {
    MacosVersion version;
    std::string text;
    bool supported;
  };
  // The text drops a patch of zero, so {13, 0, 0} reads "13.0", while a patch of -1 is still
  // printed and puts 12.3 below the minimum.
  const Case cases[] = {
      {{12, 3, 0}, "12.3", true},      {{12, 3, 1}, "12.3.1", true},
      {{12, 4, 0}, "12.4", true},      {{13, 0, 0}, "13.0", true},
      {{14, 2, 1}, "14.2.1", true},    {{12, 2, 9}, "12.2.9", false},
      {{11, 7, 10}, "11.7.10", false}, {{12, 3, -1}, "12.3.-1", false},
      {{-1, 9, 9}, "-1.9.9", false},
  };
  for (const Case& c : cases) {
    const OsSupport support = classify_support(c.version);
    EXPECT_EQ(support.supported, c.supported) << c.text;
    EXPECT_EQ(support.sck_available, c.supported) << c.text;
    EXPECT_EQ(support.message,
              c.supported ? supported_sentence(c.text) : unsupported_sentence(c.text));
  }
}

// No version at all gets a sentence of its own, and both flags are false as for an old system.
TEST(ClassifySupportTest, UndetectedVersion) {
  const OsSupport support = classify_support(std::nullopt);
  EXPECT_EQ(support.message,
            "vistrel could not detect the running macOS version. Native screen capture "
            "unavailable.");
  EXPECT_FALSE(support.supported);
  EXPECT_FALSE(support.sck_available);
}

}  // namespace
}  // namespace vistrel
