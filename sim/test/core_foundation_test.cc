/*
 * Checks the simulated CoreFoundation's ownership and value rules: retain counts under dictionary
 * callbacks, number conversion, immortal booleans and UTF-8 strings. Tests create objects, look at
 * their counts or contents and release them by hand.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sim_test.h"

namespace macos_sim {
namespace {

// The caller owns the result and must release it. It is null when the bytes are not valid UTF-8,
// which the string test relies on.
CFStringRef str(const char* text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

TEST(CoreFoundation, TypeCallbacksRetainAndMatchKeysByContent) {
  // A snapshot to compare with at the end, so objects that already exist do not disturb the leak
  // check.
  auto before = live_counts();
  int64_t dictionaries = live_count("CFDictionary");
  CFStringRef key = str("PixelFormat");
  int32_t raw = 875704438;
  CFNumberRef value = CFNumberCreate(nullptr, kCFNumberSInt32Type, &raw);
  const void* keys[] = {key};
  const void* values[] = {value};
  CFDictionaryRef dict = CFDictionaryCreate(
      nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // One reference is the test's own and one is the dictionary's.
  EXPECT_EQ(CFGetRetainCount(key), 2);
  EXPECT_EQ(CFGetRetainCount(value), 2);
  EXPECT_EQ(live_count("CFDictionary"), dictionaries + 1);

  // A different object with equal text: finding the value proves that keys are compared by content
  // and not by address.
  CFStringRef same_text = str("PixelFormat");
  CFStringRef other_text = str("Width");
  EXPECT_EQ(CFDictionaryGetValue(dict, same_text), value);
  EXPECT_EQ(CFDictionaryGetValue(dict, other_text), nullptr);
  EXPECT_EQ(CFDictionaryGetCount(dict), 1);

  CFRelease(dict);
  EXPECT_EQ(CFGetRetainCount(key), 1);
  EXPECT_EQ(CFGetRetainCount(value), 1);
  for (CFTypeRef object :
       {CFTypeRef(key), CFTypeRef(value), CFTypeRef(same_text), CFTypeRef(other_text)}) {
    CFRelease(object);
  }
  EXPECT_EQ(live_counts(), before);
}

TEST(CoreFoundation, NullCallbacksNeitherRetainNorCompareContent) {
  CFStringRef key = str("k");
  CFStringRef value = str("v");
  const void* keys[] = {key};
  const void* values[] = {value};
  // Without callbacks the dictionary stores bare pointers, so key and value must outlive it. They
  // are released after it below.
  CFDictionaryRef dict = CFDictionaryCreate(nullptr, keys, values, 1, nullptr, nullptr);
  EXPECT_EQ(CFGetRetainCount(key), 1);
  EXPECT_EQ(CFGetRetainCount(value), 1);
  CFStringRef same_text = str("k");
  EXPECT_EQ(CFDictionaryGetValue(dict, key), value);
  EXPECT_EQ(CFDictionaryGetValue(dict, same_text), nullptr);
  CFRelease(dict);
  EXPECT_EQ(CFGetRetainCount(key), 1);
  CFRelease(same_text);
  CFRelease(key);
  CFRelease(value);
}

TEST(CoreFoundation, NumbersConvertAndReportLoss) {
  struct Case {
    CFNumberType from;
    double value;
    CFNumberType to;
    double expected;
    bool exact;
  };
  // Conversions that lose something still deliver a value but report false: 300 is clamped to 127
  // for a signed byte, and 29.97 is cut to 29. A whole double such as 60.0 converts exactly.
  const Case cases[] = {
      {kCFNumberSInt32Type, 48000, kCFNumberSInt64Type, 48000, true},
      {kCFNumberSInt64Type, 300, kCFNumberSInt8Type, 127, false},
      {kCFNumberSInt32Type, -7, kCFNumberFloat64Type, -7, true},
      {kCFNumberFloat64Type, 29.97, kCFNumberSInt32Type, 29, false},
      {kCFNumberFloat64Type, 60.0, kCFNumberSInt32Type, 60, true},
      {kCFNumberFloat32Type, 0.5, kCFNumberDoubleType, 0.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.value) + " -> " +
                 std::to_string(c.to));
    int64_t i = static_cast<int64_t>(c.value);
    int32_t i32 = static_cast<int32_t>(c.value);
    float f = static_cast<float>(c.value);
    double d = c.value;
    // CFNumberCreate reads raw memory as the type it is told, so the pointer must lead to a
    // variable of exactly that type.
    const void* in = c.from == kCFNumberSInt64Type    ? static_cast<const void*>(&i)
                     : c.from == kCFNumberSInt32Type  ? static_cast<const void*>(&i32)
                     : c.from == kCFNumberFloat32Type ? static_cast<const void*>(&f)
                                                      : static_cast<const void*>(&d);
    CFNumberRef number = CFNumberCreate(nullptr, c.from, in);
    double got = 0;
    bool exact = false;
    // CFNumberGetValue writes as many bytes as the target type has, so each width needs its own
    // output variable. The last branch serves both names for a double.
    if (c.to == kCFNumberSInt8Type) {
      int8_t out = 0;
      exact = CFNumberGetValue(number, c.to, &out);
      got = out;
    } else if (c.to == kCFNumberSInt32Type) {
      int32_t out = 0;
      exact = CFNumberGetValue(number, c.to, &out);
      got = out;
    } else if (c.to == kCFNumberSInt64Type) {
      int64_t out = 0;
      exact = CFNumberGetValue(number, c.to, &out);
      got = static_cast<double>(out);
    } else {
      double out = 0;
      exact = CFNumberGetValue(number, c.to, &out);
      got = out;
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(exact, c.exact);
    CFRelease(number);
  }
}

TEST(CoreFoundation, BooleansAreImmortalConstants) {
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  CFIndex count = CFGetRetainCount(kCFBooleanTrue);
  // Two releases with no matching retain would destroy an ordinary object; here the count must not
  // move.
  CFRelease(kCFBooleanTrue);
  CFRelease(kCFBooleanTrue);
  EXPECT_EQ(CFGetRetainCount(kCFBooleanTrue), count);
  EXPECT_EQ(live_count("CFBoolean"), 0);
}

TEST(CoreFoundation, StringsHoldUtf8AndRefuseMalformedBytes) {
  CFStringRef text = str("caf\xc3\xa9 \xf0\x9f\x8e\xa5");  // "café 🎥"
  EXPECT_EQ(CFStringGetLength(text), 7);                   // UTF-16 units
  // The text takes 10 bytes of UTF-8 plus the terminator, so 4 bytes cannot hold it and the copy
  // must fail. In UTF-16 the emoji is a surrogate pair, which makes 5 + 2 = 7 units.
  char small[4];
  EXPECT_FALSE(CFStringGetCString(text, small, sizeof small, kCFStringEncodingUTF8));
  char buffer[32];
  ASSERT_TRUE(CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "caf\xc3\xa9 \xf0\x9f\x8e\xa5");
  // Toll-free bridging: the same object answers an Objective-C message.
  EXPECT_STREQ(testing::msg<const char*>(text, "UTF8String"), buffer);
  CFRelease(text);

  // 0xC3 opens a two-byte sequence, but no second byte follows.
  const UInt8 bad[] = {'a', 0xC3};
  EXPECT_EQ(CFStringCreateWithBytes(nullptr, bad, 2, kCFStringEncodingUTF8, false), nullptr);
  EXPECT_EQ(str("\xed\xa0\x80"), nullptr);  // a UTF-16 surrogate
}

}  // namespace
}  // namespace macos_sim
