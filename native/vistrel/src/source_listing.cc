/*
 * Lists the displays and on-screen windows of ScreenCaptureKit's shareable content as plain
 * VistrelSource records. list_sources waits for the content, then one helper per kind walks its
 * array and appends to a shared vector, so displays come before windows. Objects read from the
 * content are held in Retained wrappers while in use. A failed fetch gives an empty list, while
 * nil for an array, an element or an application's name or bundle identifier is a fault.
 */
#include "source_listing.h"

#include <cmath>
#include <utility>

#include <CoreGraphics/CoreGraphics.h>

#include "completion.h"
#include "foundation.h"
#include "napi/napi.h"
#include "objc.h"
#include "objc_types.h"

namespace vistrel {

namespace {

constexpr const char* NAME_SEPARATOR = " \u2014 ";

// Retains the element so that it stays valid on its own while its properties are read. The index
// must be below the array's count, since objectAtIndex: raises an exception beyond it.
objc::Retained<id> element_at(id array, NSUInteger index) {
  id element = objc::send<id>(array, objc::selector<"objectAtIndex:">(), index);
  if (element == nil) NAPI_FAULT("NSArray objectAtIndex: returned nil");
  return objc::Retained<id>::retain(element);
}

// One of the content's arrays (`displays`, `windows`) and its count; ScreenCaptureKit promises
// an array, so nil is a fault with `nil_fault`.
std::pair<objc::Retained<id>, NSUInteger> content_array(id content, SEL getter,
                                                        const char* nil_fault) {
  auto array = objc::Retained<id>::retain(objc::send<id>(content, getter));
  if (!array) NAPI_FAULT(nil_fault);
  const auto count = objc::send<NSUInteger>(array.get(), objc::selector<"count">());
  return {std::move(array), count};
}

uint32_t display_dimension(NSInteger value) {
  // Clamps before narrowing: -1 becomes 0 and 4294967296 becomes 4294967295, where a bare cast
  // would wrap them to 4294967295 and 0.
  if (value <= 0) return 0;
  return value > NSInteger{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(value);
}

void append_displays(id content, std::vector<VistrelSource>& sources) {
  const auto [displays, count] = content_array(content, objc::selector<"displays">(),
                                               "SCShareableContent displays returned nil");
  for (NSUInteger i = 0; i < count; ++i) {
    auto display = element_at(displays.get(), i);
    VistrelSource source;
    source.kind = "screen";
    source.id = std::to_string(objc::send<uint32_t>(display.get(), objc::selector<"displayID">()));
    // The number is the one-based position in the array, not the displayID: index 0 gives "Display
    // 1".
    source.name = "Display " + std::to_string(i + 1);
    source.width =
        display_dimension(objc::send<NSInteger>(display.get(), objc::selector<"width">()));
    source.height =
        display_dimension(objc::send<NSInteger>(display.get(), objc::selector<"height">()));
    sources.push_back(std::move(source));
  }
}

void append_windows(id content, std::vector<VistrelSource>& sources) {
  const auto [windows, count] = content_array(content, objc::selector<"windows">(),
                                              "SCShareableContent windows returned nil");
  for (NSUInteger i = 0; i < count; ++i) {
    auto window = element_at(windows.get(), i);
    if (objc::send<BOOL>(window.get(), objc::selector<"isOnScreen">()) == NO) continue;

    VistrelSource source;
    source.kind = "window";
    const auto window_id = objc::send<uint32_t>(window.get(), objc::selector<"windowID">());
    source.id = std::to_string(window_id);

    // A nil title leaves this empty, so an untitled window and one with an empty title are named
    // alike.
    std::string title;
    if (auto text =
            objc::Retained<id>::retain(objc::send<id>(window.get(), objc::selector<"title">()))) {
      title = ns_string_text(text.get());
    }
    const auto frame = objc::send<CGRect>(window.get(), objc::selector<"frame">());

    auto application = objc::Retained<id>::retain(
        objc::send<id>(window.get(), objc::selector<"owningApplication">()));
    if (application) {
      auto name = objc::Retained<id>::retain(
          objc::send<id>(application.get(), objc::selector<"applicationName">()));
      if (!name) NAPI_FAULT("SCRunningApplication applicationName returned nil");
      auto bundle = objc::Retained<id>::retain(
          objc::send<id>(application.get(), objc::selector<"bundleIdentifier">()));
      if (!bundle) NAPI_FAULT("SCRunningApplication bundleIdentifier returned nil");
      source.app_name = ns_string_text(name.get());
      source.bundle_id = ns_string_text(bundle.get());
      const auto pid = objc::send<int32_t>(application.get(), objc::selector<"processID">());
      // Without a positive process ID the optional stays empty.
      if (pid > 0) source.target_pid = pid;
    }

    // Whether an application is present decides, not whether its name is empty.
    if (!title.empty()) {
      // app_name was set above whenever application is present, so the dereference holds.
      // Application "Editor" with title "a.txt" gives "Editor — a.txt"; without an application the
      // name is "a.txt".
      source.name = application ? *source.app_name + NAME_SEPARATOR + title : title;
    } else {
      source.name = application ? *source.app_name : "Window " + std::to_string(window_id);
    }
    source.width = frame_dimension(frame.size.width);
    source.height = frame_dimension(frame.size.height);
    sources.push_back(std::move(source));
  }
}

}  // namespace

uint32_t frame_dimension(double value) {
  // Both ends are handled before the cast, because converting a double outside the uint32_t range
  // is undefined behaviour. 1279.9 gives 1279.
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value > 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

std::vector<VistrelSource> list_sources() {
  // Declared first so that it is destroyed last, after the retained content; the records own their
  // text, so they outlive it.
  objc::AutoreleasePool pool;
  auto content = get_shareable_content(COMPLETION_LIMIT_NS);
  if (!content) return {};
  std::vector<VistrelSource> sources;
  append_displays(content->get(), sources);
  append_windows(content->get(), sources);
  return sources;
}

}  // namespace vistrel
