// Foundation objects the other simulated frameworks hand out.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <objc/NSObjCRuntime.h>
#include <objc/runtime.h>

#include <string>
#include <string_view>
#include <vector>

// Foundation's scalars, which macOS declares only in its Objective-C headers.
typedef struct {
  NSInteger majorVersion;
  NSInteger minorVersion;
  NSInteger patchVersion;
} NSOperatingSystemVersion;

enum { NSUTF8StringEncoding = 4 };

namespace macos_sim {

struct StringData {
  std::string utf8;
};

struct ErrorData {
  NSInteger code = 0;
  std::string domain;
  std::string description;
};

// The domain of ScreenCaptureKit's errors.
inline constexpr const char* SC_STREAM_ERROR_DOMAIN =
    "com.apple.ScreenCaptureKit.SCStreamErrorDomain";

Class string_class();
id make_string(std::string_view text);  // +1; NSString and CFString are one class
bool is_string(const void* object);
const std::string& string_text(const void* string);
id make_array(const std::vector<id>& elements);  // +1; the array retains each element
id make_error(NSInteger code, std::string domain, std::string description);  // +1

}  // namespace macos_sim
