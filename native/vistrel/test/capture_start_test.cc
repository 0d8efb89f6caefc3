#include "capture_start.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vistrel {
namespace {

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

}  // namespace
}  // namespace vistrel
