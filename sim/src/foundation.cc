// Foundation: NSString (also Core Foundation's string), NSArray, NSError and NSProcessInfo,
// and CoreGraphics' permission preflight and colour-space names.
//
// Results follow Cocoa's naming rules: only alloc/new/copy/mutableCopy give the caller a
// reference; getters answer objects owned by their receiver, shared ones, or autoreleased.
#include "foundation.h"

#include <CoreGraphics/CoreGraphics.h>

#include <cstring>

#include "object.h"
#include "scenario.h"

namespace macos_sim {
namespace {

// Holds one reference to each element: make_array retains on the way in and the destructor
// releases. Copying is deleted because a second copy would release the same references again.
struct ArrayData {
  std::vector<id> elements;

  ArrayData() = default;
  ArrayData(const ArrayData&) = delete;
  ArrayData& operator=(const ArrayData&) = delete;
  ~ArrayData() {
    for (id element : elements) release(element);
  }
};

struct ProcessInfoData {};

Class array_class() {
  static Class cls = sim_class<ArrayData>("NSArray");
  return cls;
}

Class error_class() {
  static Class cls = sim_class<ErrorData>("NSError");
  return cls;
}

Class process_info_class() {
  static Class cls = sim_class<ProcessInfoData>("NSProcessInfo");
  return cls;
}

// NSString

id string_init_with_bytes(id self, SEL, const void* bytes, NSUInteger length, NSUInteger encoding) {
  // A failed init consumes its receiver: self is released and nil returned, so the caller must not
  // release the object it allocated. Null bytes pass only with a length of zero.
  if (encoding != NSUTF8StringEncoding || (bytes == nullptr && length != 0)) {
    release(self);
    return nullptr;
  }
  CFStringRef check =
      CFStringCreateWithBytes(nullptr, static_cast<const UInt8*>(bytes),
                              static_cast<CFIndex>(length), kCFStringEncodingUTF8, false);
  if (check == nullptr) {
    release(self);
    return nullptr;
  }
  // string_text answers a reference into the payload of `check`, so the text has to be copied
  // before the CFRelease below.
  payload<StringData>(self).utf8 = string_text(check);
  CFRelease(check);
  return self;
}

id string_init_with_utf8(id self, SEL selector, const char* text) {
  // A null C string ends the process here, whereas null bytes with a length in initWithBytes
  // answer nil.
  if (text == nullptr) fault("-[NSString initWithUTF8String:]: NULL cString");
  return string_init_with_bytes(self, selector, text, std::strlen(text), NSUTF8StringEncoding);
}

const char* string_utf8(id self, SEL) {
  // The pointer leads into the string's own payload: it is valid only while the receiver lives,
  // and the caller must not free it.
  return payload<StringData>(self).utf8.c_str();
}

NSUInteger string_length_of_bytes(id self, SEL, NSUInteger encoding) {
  // Counts bytes, not characters, and leaves out the terminating NUL: "é" answers 2. An encoding
  // other than UTF-8 answers 0.
  return encoding == NSUTF8StringEncoding ? payload<StringData>(self).utf8.size() : 0;
}

// NSArray

NSUInteger array_count(id self, SEL) {
  return payload<ArrayData>(self).elements.size();
}

id array_object_at_index(id self, SEL, NSUInteger index) {
  const auto& elements = payload<ArrayData>(self).elements;
  // The bounds check comes before the scenario's nil, so a bad index aborts even when a nil
  // element was asked for. With an empty array no index passes.
  if (index >= elements.size()) fault("-[NSArray objectAtIndex:]: index beyond bounds");
  if (answers_nil("arrayElement")) return nullptr;
  return elements[index];  // owned by the array
}

// NSError

id error_localized_description(id self, SEL) {
  if (answers_nil("localizedDescription")) return nullptr;
  // make_string gives a new string at +1 and autorelease hands that reference to the pool, so the
  // calling thread must have a pool in place or the call faults.
  return autorelease(make_string(payload<ErrorData>(self).description));
}

NSInteger error_code(id self, SEL) {
  return payload<ErrorData>(self).code;
}

id error_domain(id self, SEL) {
  return autorelease(make_string(payload<ErrorData>(self).domain));
}

// NSProcessInfo

// One shared object for the whole process, as Foundation's, answered +0. Foundation keeps its
// own reference for ever; its references are counted like any object's, so a caller that
// releases what it never retained takes Foundation's, and the object's end is that caller's
// over-release.
id process_info(id, SEL) {
  if (answers_nil("processInfo")) return nullptr;
  // Made once, on the first call that is not told to answer nil. uncounted only takes it out of
  // the live counts; unlike an immortal object it keeps a real retain count of one, so a stray
  // release does reach dealloc.
  static id shared = uncounted(make<ProcessInfoData>(process_info_class()));
  return shared;
}

void process_info_dealloc(id self, SEL) {
  // Replaces the root's dealloc. fault aborts, so the shared object is never torn down.
  fault("over-release", self);
}

NSOperatingSystemVersion process_info_version(id, SEL) {
  // The version is a plain struct, yet the call still puts a temporary in the pool, so calling it
  // without a pool faults just as the object getters do.
  autorelease_temporary("-[NSProcessInfo operatingSystemVersion]");
  return scenario().version;
}

id process_info_version_string(id, SEL) {
  if (answers_nil("operatingSystemVersionString")) return nullptr;
  return autorelease(make_string(scenario().version_sentence));
}

// Runs while the library's static objects are initialised, creating the four classes through their
// accessors. Each type string must agree with its function's signature: "Q@:Q" is an unsigned
// 64-bit result, self, the selector and one unsigned 64-bit argument.
[[maybe_unused]] const bool registered = [] {
  Class string = string_class();
  add_method(string, "initWithBytes:length:encoding:", imp(string_init_with_bytes), "@@:r^vQQ");
  add_method(string, "initWithUTF8String:", imp(string_init_with_utf8), "@@:r*");
  add_method(string, "UTF8String", imp(string_utf8), "r*@:");
  add_method(string, "lengthOfBytesUsingEncoding:", imp(string_length_of_bytes), "Q@:Q");

  Class array = array_class();
  add_method(array, "count", imp(array_count), "Q@:");
  add_method(array, "objectAtIndex:", imp(array_object_at_index), "@@:Q");

  Class error = error_class();
  add_method(error, "localizedDescription", imp(error_localized_description), "@@:");
  add_method(error, "code", imp(error_code), "q@:");
  add_method(error, "domain", imp(error_domain), "@@:");

  Class info = process_info_class();
  add_class_method(info, "processInfo", imp(process_info), "@@:");
  add_method(info, "dealloc", imp(process_info_dealloc), "v@:");
  add_method(info, "operatingSystemVersion", imp(process_info_version), "{?=qqq}@:");
  add_method(info, "operatingSystemVersionString", imp(process_info_version_string), "@@:");
  return true;
}();

}  // namespace

// The function-local static registers the class on first use, so the registration above and the
// constants below can call this in either order.
Class string_class() {
  static Class cls = sim_class<StringData>("NSString");
  return cls;
}

id make_string(std::string_view text) {
  return make<StringData>(string_class(), StringData{std::string(text)});
}

bool is_string(const void* object) {
  // Compares the exact class, so an instance of a subclass is not a string here.
  return object_getClass(static_cast<id>(const_cast<void*>(object))) == string_class();
}

const std::string& string_text(const void* string) {
  return payload<StringData>(string).utf8;
}

// The caller keeps its own references and must still release them. A null element is stored as
// null, since retain and release both pass over null.
id make_array(const std::vector<id>& elements) {
  id array = make<ArrayData>(array_class());
  auto& data = payload<ArrayData>(array);
  data.elements.reserve(elements.size());
  for (id element : elements) data.elements.push_back(retain(element));
  return array;
}

id make_error(NSInteger code, std::string domain, std::string description) {
  return make<ErrorData>(error_class(), ErrorData{code, std::move(domain), std::move(description)});
}

}  // namespace macos_sim

// Process-lifetime constants whose text is their own name, as on a Mac.
const CFStringRef kCGColorSpaceSRGB = static_cast<CFStringRef>(
    static_cast<const void*>(macos_sim::immortal(macos_sim::make_string("kCGColorSpaceSRGB"))));
// immortal puts the retain count out of reach of retain and release and removes the string from
// the live counts.
const CFStringRef kCGColorSpaceDisplayP3 = static_cast<CFStringRef>(static_cast<const void*>(
    macos_sim::immortal(macos_sim::make_string("kCGColorSpaceDisplayP3"))));
