/*
 * Reads text and the system version from Foundation objects by message sends and hands them back
 * as C++ values. Objects that a getter returns are retained while they are read, and their text is
 * copied out before that retain ends.
 */
#include "foundation.h"

#include "napi/napi.h"
#include "objc.h"
#include "objc_types.h"

namespace vistrel {

namespace {

// A getter's result (+0), retained while it is read.
objc::Retained<id> process_info() {
  auto info = objc::Retained<id>::retain(
      objc::send<id>(objc::lookup_class("NSProcessInfo"), objc::selector<"processInfo">()));
  if (!info) NAPI_FAULT("NSProcessInfo processInfo returned nil");
  return info;
}

}  // namespace

std::string ns_string_text(id string) {
  // The bytes belong to the string or the autorelease pool, so they are copied before returning.
  // Taking the length separately keeps an embedded NUL: "a", NUL, "b" yields three bytes, where
  // reading up to the terminator would yield one.
  const char* bytes = objc::send<const char*>(string, objc::selector<"UTF8String">());
  const auto length = objc::send<NSUInteger>(
      string, objc::selector<"lengthOfBytesUsingEncoding:">(), NSUInteger{NSUTF8StringEncoding});
  if (bytes == nullptr || length == 0) return {};
  return std::string(bytes, length);
}

std::string ns_error_localized_description(id error) {
  auto description =
      objc::Retained<id>::retain(objc::send<id>(error, objc::selector<"localizedDescription">()));
  // A nil description faults, while an empty one passes through as empty text.
  if (!description) NAPI_FAULT("NSError localizedDescription returned nil");
  return ns_string_text(description.get());
}

std::string operating_system_version_string() {
  auto info = process_info();
  auto sentence = objc::Retained<id>::retain(
      objc::send<id>(info.get(), objc::selector<"operatingSystemVersionString">()));
  if (!sentence) NAPI_FAULT("NSProcessInfo operatingSystemVersionString returned nil");
  return ns_string_text(sentence.get());
}

MacosVersion operating_system_version() {
  auto info = process_info();
  // The version arrives as a struct by value, so there is nothing to retain.
  const auto version =
      objc::send<NSOperatingSystemVersion>(info.get(), objc::selector<"operatingSystemVersion">());
  return {version.majorVersion, version.minorVersion, version.patchVersion};
}

bool running_macos_at_least(const MacosVersion& version) {
  return is_at_least(operating_system_version(), version);
}

}  // namespace vistrel
