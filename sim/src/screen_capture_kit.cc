// ScreenCaptureKit: shareable content, content filters, stream configurations that record
// every message, and streams whose start, stop and outputs follow the scenario.
//
// Getters answer +0 (owned by their receiver, or autoreleased); completion handlers run on a
// thread of their own inside an autorelease pool, with arguments they borrow.
#include "screen_capture_kit.h"

#include <Block.h>
#include <CoreMedia/CoreMedia.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "core_graphics.h"
#include "dispatch.h"
#include "foundation.h"
#include "object.h"
#include "scenario.h"

namespace macos_sim {
namespace {

constexpr NSInteger ERROR_USER_DECLINED = -3801;
constexpr NSInteger ERROR_FAILED_TO_START = -3802;
constexpr NSInteger ERROR_INTERNAL = -3805;
constexpr NSInteger ERROR_STOP_STATE = -3808;
constexpr NSInteger ERROR_INVALID_PARAMETER = -3812;

SEL sel(const char* name) {
  return sel_registerName(name);
}

// The layout every block begins with (the published Block ABI).
struct BlockHeader {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)();
  void* descriptor;
};

constexpr int BLOCK_HAS_COPY_DISPOSE = 1 << 25;
constexpr int BLOCK_HAS_SIGNATURE = 1 << 30;
constexpr int BLOCK_HAS_EXTENDED_LAYOUT = static_cast<int>(1u << 31);

// The fixed start of a block's descriptor. Two helper pointers follow when BLOCK_HAS_COPY_DISPOSE
// is set, and then the signature pointer when BLOCK_HAS_SIGNATURE is set.
struct BlockDescriptor {
  unsigned long reserved;
  unsigned long size;
};

// What a descriptor holds after its copy and dispose helpers when the block claims a signature.
struct BlockSignatureWords {
  const char* signature;
  const char* layout;
};

// The block's signature words, or null when it claims none.
const BlockSignatureWords* signature_words(const void* block) {
  const auto* header = static_cast<const BlockHeader*>(block);
  if ((header->flags & BLOCK_HAS_SIGNATURE) == 0 || header->descriptor == nullptr) return nullptr;
  const auto* bytes = static_cast<const char*>(header->descriptor) + sizeof(BlockDescriptor);
  if ((header->flags & BLOCK_HAS_COPY_DISPOSE) != 0) bytes += 2 * sizeof(void (*)());
  return reinterpret_cast<const BlockSignatureWords*>(bytes);
}

// The block's type signature without frame offsets and class names ("v@?@" for a block
// taking one object), or empty when it carries none.
std::string block_types(const BlockSignatureWords* words) {
  if (words == nullptr) return {};
  const char* signature = words->signature;
  if (signature == nullptr) return {};
  std::string types;
  for (const char* c = signature; *c != '\0'; ++c) {
    if (*c == '"') {
      while (c[1] != '\0' && c[1] != '"') ++c;
      if (c[1] == '"') ++c;
    } else if (*c < '0' || *c > '9') {
      types.push_back(*c);
    }
  }
  return types;
}

// The compiler writes a signature into every block, and the platform may read it (the runtime's
// bridging of completion handlers does), so a handler without one, or with the wrong one, is
// refused.
void check_handler_signature(const void* block, const char* expected) {
  const BlockSignatureWords* words = signature_words(block);
  const std::string types = block_types(words);
  if (types != expected) {
    std::fprintf(stderr,
                 "macos_sim: completion handler block has %s%s (BLOCK_HAS_SIGNATURE and type "
                 "signature %s expected)\n",
                 types.empty() ? "no type signature" : "type signature ", types.c_str(), expected);
    std::abort();
  }
  // The blocks runtime reads the word after the signature as well (_Block_layout), so a
  // descriptor that ends at its signature is read past its end. Without an extended layout the
  // runtime takes the word for the block's garbage-collected layout, which the compiler leaves
  // null.
  const char* layout = words->layout;
  const int flags = static_cast<const BlockHeader*>(block)->flags;
  if (layout == nullptr || (flags & BLOCK_HAS_EXTENDED_LAYOUT) != 0) return;
  std::fprintf(stderr,
               "macos_sim: completion handler block has a layout word that is not null after its "
               "type signature\n");
  std::abort();
}

template <class... Args>
void invoke_block(void* block, Args... args) {
  // A block's code takes the block itself as its first argument. The function type is built from
  // the deduced Args, so callers must pass exactly the types the block declares, such as id for an
  // object parameter.
  auto* header = static_cast<BlockHeader*>(block);
  reinterpret_cast<void (*)(void*, Args...)>(header->invoke)(block, args...);
}

// Runs a copied completion block on a thread of its own, or keeps it unrun, per `outcome`.
// `arguments` builds the handler's arguments on that thread; they are borrowed by the block
// and released after it returns.
template <class Make>
void complete_later(void* block, const char* signature, bool never, Make arguments,
                    std::chrono::milliseconds extra_delay = std::chrono::milliseconds{0}) {
  // Checked on the caller's thread and before the outcome is looked at, so a wrong handler aborts
  // inside the call that passed it, even when it would never be run.
  check_handler_signature(block, signature);
  // The caller's block may live on its stack, so the handler needs a copy that outlasts this call.
  // That copy is released once: after the handler has run, or by the scenario when it is kept
  // unrun.
  void* copy = _Block_copy(block);
  if (never) {
    keep_unrun_block(copy);
    return;
  }
  run_handler_later(
      [copy, arguments = std::move(arguments)] {
        with_autorelease_pool([&] {
          // Built only now, after the delay, so `arguments` may also do work that has to happen
          // just before the handler runs; transition() moves the stream's state this way.
          auto values = arguments();
          std::apply([&](auto... args) { invoke_block(copy, args...); }, values);
          std::apply([](auto... args) { (release(args), ...); }, values);
          // Released while the pool is still in place, because destroying what the block captured
          // may autorelease objects, and autorelease without a pool is a fault.
          _Block_release(copy);
        });
      },
      extra_delay);
}

// Shareable content and its elements

struct ContentData {
  // Both arrays are owned by this payload and released with it. Copying is disabled because a
  // second copy would release them again.
  id displays = nullptr;
  id windows = nullptr;

  ContentData() = default;
  ContentData(const ContentData&) = delete;
  ContentData& operator=(const ContentData&) = delete;
  ~ContentData() {
    release(displays);
    release(windows);
  }
};

// Filled in by register_classes() and left null when registration is skipped. The code that makes
// instances relies on them being set.
Class content_class, display_class, window_class, application_class;

// A window owns its application object, which owningApplication answers.
struct WindowData {
  WindowSpec spec;
  id application = nullptr;

  WindowData() = default;
  // `application` stays null for a window whose spec names no app, and owningApplication then
  // answers nil.
  explicit WindowData(const WindowSpec& window)
      : spec(window),
        application(window.app ? make<ApplicationSpec>(application_class, *window.app) : nullptr) {}
  WindowData(const WindowData&) = delete;
  WindowData& operator=(const WindowData&) = delete;
  ~WindowData() { release(application); }
};

// Builds a fresh object graph for each fetch, so two fetches give different SCDisplay and SCWindow
// objects that carry the same ids. The caller owns the returned content (+1).
id make_content(const Scenario& s, bool on_screen_only) {
  std::vector<id> displays, windows;
  for (const auto& spec : s.displays) displays.push_back(make<DisplaySpec>(display_class, spec));
  for (const auto& spec : s.windows) {
    if (!on_screen_only || spec.on_screen) windows.push_back(make<WindowData>(window_class, spec));
  }
  id content = make<ContentData>(content_class);
  auto& data = payload<ContentData>(content);
  data.displays = make_array(displays);
  data.windows = make_array(windows);
  // The arrays hold the elements from here on, so the references that came from make are given up.
  // Without this the elements would outlive the content and stay in the live counts.
  for (id element : displays) release(element);
  for (id element : windows) release(element);
  return content;
}

// Takes a copy of the scenario at the time of the call, so changes made during the delay do not
// affect this fetch. The first BOOL, about desktop windows, is ignored; the second one filters out
// windows whose spec is not on screen.
void get_shareable_content(id, SEL, BOOL, BOOL on_screen_only, void* handler) {
  if (handler == nullptr) fault("getShareableContent without a completion handler");
  Scenario s = scenario();
  // A missing permission overrides the configured mode: even ContentFetch::Never then calls the
  // handler, with no content and the user-declined error.
  ContentFetch mode = s.screen_permission ? s.content_fetch : ContentFetch::Error;
  NSInteger code = s.screen_permission ? ERROR_INTERNAL : ERROR_USER_DECLINED;
  complete_later(
      handler, "v@?@@", mode == ContentFetch::Never,
      [s, mode, code, on_screen_only] {
        bool content = mode == ContentFetch::Deliver || mode == ContentFetch::ErrorWithContent;
        bool error = mode == ContentFetch::Error || mode == ContentFetch::ErrorWithContent;
        // Both values carry a reference that complete_later releases after the handler returns.
        // Deliver gives content and a null error, Error gives the reverse, and ErrorWithContent
        // gives both.
        return std::tuple{content ? make_content(s, on_screen_only != NO) : nullptr,
                          error ? make_error(code, SC_STREAM_ERROR_DOMAIN,
                                             code == ERROR_USER_DECLINED
                                                 ? "The user declined TCCs for application, "
                                                   "window, display capture"
                                                 : "Failed to fetch the shareable content")
                                : nullptr};
      },
      s.content_delay);
}

// The nil switch is read on every call, so it also affects content fetched earlier, whereas the
// array itself was fixed when the content was made. The array is borrowed and lives as long as the
// content.
id content_displays(id self, SEL) {
  if (answers_nil("displays")) return nullptr;
  return payload<ContentData>(self).displays;
}

id content_windows(id self, SEL) {
  if (answers_nil("windows")) return nullptr;
  return payload<ContentData>(self).windows;
}

uint32_t display_id(id self, SEL) {
  return payload<DisplaySpec>(self).id;
}
NSInteger display_width(id self, SEL) {
  return payload<DisplaySpec>(self).width;
}
NSInteger display_height(id self, SEL) {
  return payload<DisplaySpec>(self).height;
}
CGRect display_frame(id self, SEL) {
  return payload<DisplaySpec>(self).content_rect;
}

uint32_t window_id(id self, SEL) {
  return payload<WindowData>(self).spec.id;
}
CGRect window_frame(id self, SEL) {
  return payload<WindowData>(self).spec.frame;
}
BOOL window_on_screen(id self, SEL) {
  return payload<WindowData>(self).spec.on_screen ? YES : NO;
}

id window_title(id self, SEL) {
  const auto& title = payload<WindowData>(self).spec.title;
  // A new string is made for each call, so it is autoreleased to give the caller +0; calling this
  // on a thread without a pool is a fault. A window without a title answers nil, which differs
  // from an empty title.
  return title ? autorelease(make_string(*title)) : nullptr;
}

id window_owning_application(id self, SEL) {
  // Borrowed from the window: a caller that keeps the application beyond the window's life must
  // retain it.
  return payload<WindowData>(self).application;
}

id application_name(id self, SEL) {
  if (answers_nil("applicationName")) return nullptr;
  return autorelease(make_string(payload<ApplicationSpec>(self).name));
}

id application_bundle_identifier(id self, SEL) {
  if (answers_nil("bundleIdentifier")) return nullptr;
  return autorelease(make_string(payload<ApplicationSpec>(self).bundle_id));
}

int32_t application_process_id(id self, SEL) {
  return payload<ApplicationSpec>(self).pid;
}

// Optional selectors: respondsToSelector: answers from the scenario, and a hidden method
// behaves as if it were missing.

BOOL responds_unless_hidden(id self, SEL, SEL selector) {
  // Installed on the filter and configuration classes, where it takes precedence over the root's
  // version. Hiding goes by selector name alone, so a hidden name is hidden on both classes.
  if (selector_hidden(sel_getName(selector))) return NO;
  return class_respondsToSelector(object_getClass(self), selector) ? YES : NO;
}

// The second half of hiding a selector: the method is still registered with the runtime, so a
// caller that skips respondsToSelector: does reach it. It then aborts with the message of an
// unrecognized selector.
void refuse_if_hidden(id self, const char* selector) {
  if (!selector_hidden(selector)) return;
  std::fprintf(stderr, "macos_sim: -[%s %s]: unrecognized selector sent to instance %p\n",
               object_getClassName(self), selector, static_cast<void*>(self));
  std::abort();
}

// Content filters

struct FilterData {
  // Needed to read source_id, since a display and a window may have the same number.
  std::string kind;  // "display" or "window"
  uint32_t source_id = 0;
  CGRect content_rect = {};
  float point_pixel_scale = 0;
};

Class filter_class;

// Copies what it needs out of the display's payload and does not retain the display, which may go
// away before the filter does. The list of excluded windows is ignored.
id filter_init_with_display(id self, SEL, id display, id) {
  if (display == nullptr) fault("-[SCContentFilter initWithDisplay:excludingWindows:] nil display");
  const auto& spec = payload<DisplaySpec>(display);
  payload<FilterData>(self) = {"display", spec.id, spec.content_rect, spec.point_pixel_scale};
  return self;
}

id filter_init_with_window(id self, SEL, id window) {
  // ScreenCaptureKit asks CoreGraphics for the displays the window is on.
  require_window_server_connection();
  if (window == nullptr) fault("-[SCContentFilter initWithDesktopIndependentWindow:] nil window");
  const auto& spec = payload<WindowData>(window).spec;
  payload<FilterData>(self) = {"window", spec.id, spec.content_rect, spec.point_pixel_scale};
  return self;
}

CGRect filter_content_rect(id self, SEL) {
  refuse_if_hidden(self, "contentRect");
  return payload<FilterData>(self).content_rect;
}

float filter_point_pixel_scale(id self, SEL) {
  refuse_if_hidden(self, "pointPixelScale");
  return payload<FilterData>(self).point_pixel_scale;
}

// Stream configurations

struct ConfigData {
  // Guards both vectors, which must change together because `assigned` refers to positions in
  // `entries`.
  std::mutex lock;
  // A log, not a set of properties: setting a width twice leaves two entries in call order.
  // Entries are only appended, which keeps the indexes in `assigned` valid.
  std::vector<ConfigEntry> entries;
  // colorSpaceName is an assign property: the configuration keeps the bare pointer, by the
  // index of its entry, and reads the string only when a stream is made from it.
  std::vector<std::pair<size_t, const void*>> assigned;
};

Class config_class;

void record(id self, const char* selector, ConfigValue value) {
  auto& data = payload<ConfigData>(self);
  std::lock_guard guard(data.lock);
  data.entries.push_back({selector, std::move(value)});
}

// A null string is recorded as an explicit ConfigNull, so a setter called with nil can be told
// from one that was not called.
ConfigValue text_or_null(const void* string) {
  if (string == nullptr) return ConfigNull{};
  return string_text(string);
}

void config_set_width(id self, SEL, size_t v) {
  // Recorded as given, with no range check; a size_t above the int64_t maximum would show up as a
  // negative number.
  record(self, "setWidth:", static_cast<int64_t>(v));
}
void config_set_height(id self, SEL, size_t v) {
  record(self, "setHeight:", static_cast<int64_t>(v));
}
void config_set_shows_cursor(id self, SEL, BOOL v) {
  // Comparing with NO turns any non-zero BOOL into true.
  record(self, "setShowsCursor:", v != NO);
}
void config_set_queue_depth(id self, SEL, NSInteger v) {
  record(self, "setQueueDepth:", static_cast<int64_t>(v));
}
void config_set_pixel_format(id self, SEL, OSType v) {
  record(self, "setPixelFormat:", static_cast<int64_t>(v));
}
void config_set_minimum_frame_interval(id self, SEL, CMTime v) {
  record(self, "setMinimumFrameInterval:", v);
}

// One optional setter: refused while hidden, recorded otherwise.
#define SIM_OPTIONAL_SETTER(function, selector, type, convert) \
  void function(id self, SEL, type v) {                        \
    refuse_if_hidden(self, selector);                          \
    record(self, selector, convert);                           \
  }

// The last macro argument is an expression over the setter's parameter `v`, evaluated during the
// call. A stream name is therefore turned into text at once, unlike the colour space name below,
// whose string is read later.
SIM_OPTIONAL_SETTER(config_set_source_rect, "setSourceRect:", CGRect, v)
SIM_OPTIONAL_SETTER(config_set_stream_name, "setStreamName:", id, text_or_null(v))
SIM_OPTIONAL_SETTER(config_set_scales_to_fit, "setScalesToFit:", BOOL, v != NO)
void config_set_color_space_name(id self, SEL, CFStringRef name) {
  refuse_if_hidden(self, "setColorSpaceName:");
  auto& data = payload<ConfigData>(self);
  std::lock_guard guard(data.lock);
  // The index must be taken before the entry is appended. With two entries recorded so far, the
  // pair gets index 2 and the placeholder then lands at entries[2]; in the other order it would
  // point past the end. The name is deliberately not retained.
  data.assigned.emplace_back(data.entries.size(), name);
  data.entries.push_back({"setColorSpaceName:", ConfigNull{}});
}
SIM_OPTIONAL_SETTER(config_set_capture_dynamic_range, "setCaptureDynamicRange:", NSInteger,
                    static_cast<int64_t>(v))
SIM_OPTIONAL_SETTER(config_set_captures_audio, "setCapturesAudio:", BOOL, v != NO)
SIM_OPTIONAL_SETTER(config_set_sample_rate, "setSampleRate:", NSInteger, static_cast<int64_t>(v))
SIM_OPTIONAL_SETTER(config_set_channel_count, "setChannelCount:", NSInteger,
                    static_cast<int64_t>(v))
SIM_OPTIONAL_SETTER(config_set_excludes_current_process_audio,
                    "setExcludesCurrentProcessAudio:", BOOL, v != NO)

#undef SIM_OPTIONAL_SETTER

// Streams

// An output is held weakly, as the delegate is (Apple does not say that a stream retains its
// outputs); the entry stays at one address, where its weak reference is registered.
struct OutputEntry {
  NSInteger type;
  id output = nullptr;  // weak (weak_store / weak_load_retained)
  dispatch_queue_t queue;

  OutputEntry(NSInteger output_type, id object, dispatch_queue_t output_queue)
      : type(output_type), queue(output_queue) {
    weak_store(&output, object);
  }
  OutputEntry(const OutputEntry&) = delete;
  OutputEntry& operator=(const OutputEntry&) = delete;
  ~OutputEntry() { weak_store(&output, nullptr); }
};

struct StreamRecord {
  int64_t number = 0;
  std::mutex lock;
  std::string source_kind;
  uint32_t source_id = 0;
  std::vector<ConfigEntry> config;
  id filter = nullptr;
  id configuration = nullptr;
  id delegate = nullptr;  // weak (weak_store / weak_load_retained), as ScreenCaptureKit's
  std::vector<std::unique_ptr<OutputEntry>> outputs;
  StreamState state = StreamState::Created;
  // Start and stop requests so far. A handler moves the state only while its own request is the
  // latest: a late start handler cannot turn a stream that was asked to stop back to running.
  uint64_t requests = 0;
  int64_t stop_requests = 0;
  id object = nullptr;                    // the SCStream, while it lives
  std::shared_ptr<SurfacePool> surfaces;  // while the stream lives
};

// ScreenCaptureKit's own default when the configuration sets no depth.
constexpr int64_t DEFAULT_QUEUE_DEPTH = 3;

// The last positive depth wins and other values are passed over: 5 then 8 gives 8, 5 then 0 gives
// 5, and 0 alone gives the default of 3.
size_t queue_depth(const std::vector<ConfigEntry>& config) {
  int64_t depth = DEFAULT_QUEUE_DEPTH;
  for (const auto& entry : config) {
    const auto* number = std::get_if<int64_t>(&entry.value);
    if (entry.selector == "setQueueDepth:" && number != nullptr && *number > 0) depth = *number;
  }
  return static_cast<size_t>(depth);
}

struct Registry {
  std::mutex lock;
  // Not set back by forget_streams(), so an id from before a reset cannot come to mean a newer
  // stream.
  int64_t next_id = 1;
  // Keeps records of streams that are already deallocated, until forget_streams() clears the list.
  // `live` below is the reverse: it drops a stream when it is deallocated but is not touched by a
  // reset.
  std::vector<std::shared_ptr<StreamRecord>> listed;  // since reset, in creation order
  std::map<int64_t, std::shared_ptr<StreamRecord>> live;
};

Registry& registry() {
  static Registry* instance = new Registry;  // streams may outlive static destruction
  return *instance;
}

struct StreamData {
  std::shared_ptr<StreamRecord> record;

  StreamData() = default;
  StreamData(const StreamData&) = delete;
  StreamData& operator=(const StreamData&) = delete;
  ~StreamData() {
    if (record == nullptr) return;  // never initialised
    {
      auto& reg = registry();
      std::lock_guard guard(reg.lock);
      reg.live.erase(record->number);
    }
    id filter, configuration;
    std::vector<std::unique_ptr<OutputEntry>> outputs;
    std::shared_ptr<SurfacePool> surfaces;
    {
      std::lock_guard guard(record->lock);
      surfaces = std::move(record->surfaces);
      filter = std::exchange(record->filter, nullptr);
      configuration = std::exchange(record->configuration, nullptr);
      weak_store(&record->delegate, nullptr);
      outputs.swap(record->outputs);
      record->object = nullptr;
    }
    release(filter);
    release(configuration);
    for (const auto& entry : outputs) dispatch_release(entry->queue);
  }
};

Class stream_class;

// Gives a plain reference that is good only while the stream is alive, which holds during a method
// call on it. Work that may outlast the stream takes shared_record() instead.
StreamRecord& record_of(id stream) {
  auto& record = payload<StreamData>(stream).record;
  if (record == nullptr) fault("SCStream used before initWithFilter:configuration:delegate:");
  return *record;
}

id stream_init(id self, SEL, id filter, id configuration, id delegate) {
  if (filter == nullptr || configuration == nullptr) {
    fault("-[SCStream initWithFilter:configuration:delegate:] needs a filter and a configuration");
  }
  auto record = std::make_shared<StreamRecord>();
  const auto& source = payload<FilterData>(filter);
  record->source_kind = source.kind;
  record->source_id = source.source_id;
  {
    // The stream works from a copy of the configuration, taken now; assigned strings are read
    // here, so one released too early is a use after free.
    auto& config = payload<ConfigData>(configuration);
    std::lock_guard guard(config.lock);
    record->config = config.entries;
    for (const auto& [index, string] : config.assigned) {
      // Fills the ConfigNull placeholder in the stream's own copy. The configuration keeps its
      // placeholder, so another stream made from it reads the string again.
      record->config[index].value = text_or_null(string);
    }
  }
  // Must follow the copying of the config, since the number of surfaces comes from the recorded
  // queue depth.
  record->surfaces = std::make_shared<SurfacePool>(queue_depth(record->config));
  record->filter = retain(filter);
  // Keeps the object alive only; setters called on it after this point do not change the stream,
  // which works from record->config.
  record->configuration = retain(configuration);
  // The location must keep its address while it is registered. It does, because the record is
  // allocated once by make_shared and is afterwards passed around by pointer.
  weak_store(&record->delegate, delegate);
  record->object = self;
  {
    // Published last, once the record is filled in, because streams() on another thread may take a
    // snapshot straight away. Taking the number and appending under one lock keeps `listed` in
    // order of id.
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    record->number = reg.next_id++;
    reg.listed.push_back(record);
    reg.live.emplace(record->number, record);
  }
  payload<StreamData>(self).record = std::move(record);
  return self;
}

BOOL stream_add_output(id self, SEL, id output, NSInteger type, dispatch_queue_t queue, id* error) {
  auto& record = record_of(self);
  const Scenario machine = scenario();
  // The audio output type (1) exists from macOS 13.0 on; an older ScreenCaptureKit knows only
  // the screen output and refuses it as an invalid parameter.
  const bool type_unknown = type == 1 && !version_at_least(machine.version, {13, 0, 0});
  const bool refused =
      output == nullptr || type_unknown || machine.stream.refused_outputs.contains(type);
  if (refused) {
    // An error returned by reference is autoreleased: the caller does not own it.
    if (error != nullptr) {
      *error = autorelease(make_error(ERROR_INVALID_PARAMETER, SC_STREAM_ERROR_DOMAIN,
                                      "The stream output could not be added"));
    }
    return NO;
  }
  if (queue == nullptr) {
    queue = dispatch_queue_create("com.apple.screencapturekit.output", nullptr);
  } else {
    dispatch_retain(queue);
  }
  std::lock_guard guard(record.lock);
  record.outputs.push_back(std::make_unique<OutputEntry>(type, output, queue));
  if (error != nullptr) *error = nullptr;
  return YES;
}

std::shared_ptr<StreamRecord> shared_record(id stream) {
  return payload<StreamData>(stream).record;
}

// Start and stop share their shape: a state while the request runs, then one for each outcome,
// unless a later request has been made meanwhile.
void transition(id self, void* handler, HandlerOutcome outcome, StreamState during,
                StreamState succeeded, NSInteger error_code, const char* error_text) {
  if (handler == nullptr) fault("SCStream start or stop without a completion handler");
  // A shared pointer, because the handler may run after the SCStream has been deallocated and
  // still updates the record.
  auto record = shared_record(self);
  if (record == nullptr) fault("SCStream used before initWithFilter:configuration:delegate:");
  uint64_t request = 0;
  {
    std::lock_guard guard(record->lock);
    // Numbers this request for the check below. If start takes 1 and stop takes 2 before the start
    // handler runs, that handler compares 1 with 2 and leaves the state at Stopping.
    request = ++record->requests;
    if (during == StreamState::Stopping) ++record->stop_requests;
    record->state = during;
  }
  // With HandlerOutcome::Never the lambda is not run either, so the stream stays in Starting or
  // Stopping until another request or fail_stream moves it.
  complete_later(handler, "v@?@", outcome == HandlerOutcome::Never,
                 [record, request, outcome, succeeded, error_code, error_text] {
                   bool ok = outcome == HandlerOutcome::Succeed;
                   {
                     std::lock_guard guard(record->lock);
                     // This runs before the handler is invoked, so a handler that asks for the
                     // stream's info already sees Running, Stopped or Failed. An outdated request
                     // still reports its own outcome to its handler; just the state is left alone.
                     if (record->requests == request) {
                       record->state = ok ? succeeded : StreamState::Failed;
                     }
                   }
                   return std::tuple{
                       ok ? nullptr : make_error(error_code, SC_STREAM_ERROR_DOMAIN, error_text)};
                 });
}

void stream_start(id self, SEL, void* handler) {
  // The outcome is fixed when start is called; changing the behaviour while the handler is pending
  // affects later requests only.
  transition(self, handler, scenario().stream.start, StreamState::Starting, StreamState::Running,
             ERROR_FAILED_TO_START, "Failed to start the stream");
}

// Leaves a temporary in the caller's pool at the call, as Cocoa's calls commonly do, so that a
// caller on a thread without a pool is reported here.
void stream_stop(id self, SEL, void* handler) {
  autorelease_temporary("-[SCStream stopCaptureWithCompletionHandler:]");
  transition(self, handler, scenario().stream.stop, StreamState::Stopping, StreamState::Stopped,
             ERROR_STOP_STATE, "Failed to stop the stream");
}

// Class registration, at load, unless the process runs without ScreenCaptureKit.

constexpr const char* RECT_TYPE = "{CGRect={CGPoint=dd}{CGSize=dd}}";

// Puts the rectangle's encoding where it belongs in a method type: types("", "@:") describes a
// getter returning a CGRect, and types("v@:") a setter taking one.
std::string types(const char* before, const char* after = "") {
  return std::string(before) + RECT_TYPE + after;
}

// Each payload type here is default-constructible, so +alloc also gives an instance its payload,
// and the init methods can fill it in without creating it. The encodings must agree with the C
// signatures of the functions they describe, with BOOL written as C.
void register_classes() {
  content_class = sim_class<ContentData>("SCShareableContent");
  display_class = sim_class<DisplaySpec>("SCDisplay");
  window_class = sim_class<WindowData>("SCWindow");
  application_class = sim_class<ApplicationSpec>("SCRunningApplication");
  filter_class = sim_class<FilterData>("SCContentFilter");
  config_class = sim_class<ConfigData>("SCStreamConfiguration");
  stream_class = sim_class<StreamData>("SCStream");

  add_class_method(content_class,
                   "getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:"
                   "completionHandler:",
                   imp(get_shareable_content), "v@:CC@?");
  add_method(content_class, "displays", imp(content_displays), "@@:");
  add_method(content_class, "windows", imp(content_windows), "@@:");

  add_method(display_class, "displayID", imp(display_id), "I@:");
  add_method(display_class, "width", imp(display_width), "q@:");
  add_method(display_class, "height", imp(display_height), "q@:");
  add_method(display_class, "frame", imp(display_frame), types("", "@:").c_str());

  add_method(window_class, "windowID", imp(window_id), "I@:");
  add_method(window_class, "title", imp(window_title), "@@:");
  add_method(window_class, "frame", imp(window_frame), types("", "@:").c_str());
  add_method(window_class, "owningApplication", imp(window_owning_application), "@@:");
  add_method(window_class, "isOnScreen", imp(window_on_screen), "C@:");

  add_method(application_class, "applicationName", imp(application_name), "@@:");
  add_method(application_class, "bundleIdentifier", imp(application_bundle_identifier), "@@:");
  add_method(application_class, "processID", imp(application_process_id), "i@:");

  add_method(filter_class, "initWithDisplay:excludingWindows:", imp(filter_init_with_display),
             "@@:@@");
  add_method(filter_class, "initWithDesktopIndependentWindow:", imp(filter_init_with_window),
             "@@:@");
  add_method(filter_class, "contentRect", imp(filter_content_rect), types("", "@:").c_str());
  add_method(filter_class, "pointPixelScale", imp(filter_point_pixel_scale), "f@:");
  // Defined on this class, so it hides the method inherited from the root. Classes without this
  // line still answer from the runtime alone.
  add_method(filter_class, "respondsToSelector:", imp(responds_unless_hidden), "C@::");

  add_method(config_class, "setWidth:", imp(config_set_width), "v@:Q");
  add_method(config_class, "setHeight:", imp(config_set_height), "v@:Q");
  add_method(config_class, "setShowsCursor:", imp(config_set_shows_cursor), "v@:C");
  add_method(config_class, "setQueueDepth:", imp(config_set_queue_depth), "v@:q");
  add_method(config_class, "setPixelFormat:", imp(config_set_pixel_format), "v@:I");
  add_method(config_class, "setMinimumFrameInterval:", imp(config_set_minimum_frame_interval),
             "v@:{?=qiIq}");
  add_method(config_class, "setSourceRect:", imp(config_set_source_rect), types("v@:").c_str());
  add_method(config_class, "setStreamName:", imp(config_set_stream_name), "v@:@");
  add_method(config_class, "setScalesToFit:", imp(config_set_scales_to_fit), "v@:C");
  add_method(config_class, "setColorSpaceName:", imp(config_set_color_space_name),
             "v@:^{__CFString=}");
  add_method(config_class, "setCaptureDynamicRange:", imp(config_set_capture_dynamic_range),
             "v@:q");
  add_method(config_class, "setCapturesAudio:", imp(config_set_captures_audio), "v@:C");
  add_method(config_class, "setSampleRate:", imp(config_set_sample_rate), "v@:q");
  add_method(config_class, "setChannelCount:", imp(config_set_channel_count), "v@:q");
  add_method(config_class,
             "setExcludesCurrentProcessAudio:", imp(config_set_excludes_current_process_audio),
             "v@:C");
  add_method(config_class, "respondsToSelector:", imp(responds_unless_hidden), "C@::");

  add_method(stream_class, "initWithFilter:configuration:delegate:", imp(stream_init), "@@:@@@");
  add_method(stream_class, "addStreamOutput:type:sampleHandlerQueue:error:", imp(stream_add_output),
             "C@:@q@^@");
  add_method(stream_class, "startCaptureWithCompletionHandler:", imp(stream_start), "v@:@?");
  add_method(stream_class, "stopCaptureWithCompletionHandler:", imp(stream_stop), "v@:@?");
}

// Runs during static initialisation. It does not matter whether the root class has been set up by
// then, because register_class() asks for it first. Only the exact value "1" turns registration
// off; "0" or "true" still registers the classes.
[[maybe_unused]] const bool registered = [] {
  const char* without = std::getenv("MACOS_SIM_WITHOUT_SCREENCAPTUREKIT");
  if (without != nullptr && std::strcmp(without, "1") == 0) return false;
  register_classes();
  return true;
}();

StreamInfo snapshot(StreamRecord& record) {
  std::lock_guard guard(record.lock);
  StreamInfo info;
  info.id = record.number;
  info.source_kind = record.source_kind;
  info.source_id = record.source_id;
  info.config = record.config;
  for (const auto& entry : record.outputs) info.outputs.push_back(entry->type);
  if (!record.outputs.empty()) info.queue = queue_info(record.outputs.front()->queue);
  info.state = record.state;
  info.alive = record.object != nullptr;
  info.stop_requests = record.stop_requests;
  return info;
}

// Returns a shared pointer, so the record remains usable after the registry lock is dropped even
// if the stream is deallocated meanwhile. The stream itself is not held; use retained_stream for
// that.
std::shared_ptr<StreamRecord> live_record(int64_t stream_id) {
  auto& reg = registry();
  std::lock_guard guard(reg.lock);
  auto it = reg.live.find(stream_id);
  return it == reg.live.end() ? nullptr : it->second;
}

// The stream, retained, unless its dealloc has begun.
id retained_stream(StreamRecord& record) {
  std::lock_guard guard(record.lock);
  // A non-null `object` still points at valid memory, because ~StreamData needs this lock to clear
  // it before the object is disposed of. try_retain then refuses a stream whose count has already
  // run out. The caller must release the result.
  return record.object != nullptr && try_retain(record.object) ? record.object : nullptr;
}

std::string no_stream(int64_t stream_id) {
  return "no live stream with id " + std::to_string(stream_id);
}

}  // namespace

// Clears only the list behind streams(). Streams that are still alive stay in `live` and can be
// reached by id.
void forget_streams() {
  auto& reg = registry();
  std::lock_guard guard(reg.lock);
  reg.listed.clear();
}

const char* stream_state_name(StreamState state) {
  switch (state) {
    case StreamState::Created:
      return "created";
    case StreamState::Starting:
      return "starting";
    case StreamState::Running:
      return "running";
    case StreamState::Stopping:
      return "stopping";
    case StreamState::Stopped:
      return "stopped";
    case StreamState::Failed:
      return "failed";
  }
  return "unknown";
}

std::vector<StreamInfo> streams() {
  std::vector<std::shared_ptr<StreamRecord>> listed;
  {
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    // Copied so that the record locks are taken without holding the registry lock. The shared
    // pointers keep the records valid if a reset empties the list meanwhile.
    listed = reg.listed;
  }
  std::vector<StreamInfo> result;
  for (const auto& record : listed) result.push_back(snapshot(*record));
  return result;
}

// Answers for live streams only; after dealloc a stream can be seen through streams() alone, and
// only until the next reset.
std::optional<StreamInfo> stream_info(int64_t stream_id) {
  auto record = live_record(stream_id);
  if (record == nullptr) return std::nullopt;
  return snapshot(*record);
}

// Marks the stream as failed before it returns, then tells the delegate from a separate thread.
// `done` is called whether or not there is a delegate to tell, but not when the stream was not
// found.
std::expected<void, std::string> fail_stream(int64_t stream_id, StreamError error,
                                             std::function<void()> done) {
  auto record = live_record(stream_id);
  id stream = record != nullptr ? retained_stream(*record) : nullptr;
  if (stream == nullptr) return std::unexpected(no_stream(stream_id));
  id delegate;
  {
    std::lock_guard guard(record->lock);
    record->state = StreamState::Failed;
    // Null when there is no delegate or its dealloc has begun. Otherwise the reference taken here
    // keeps it alive until the thread below has called it.
    delegate = weak_load_retained(&record->delegate);
  }
  std::thread([stream, delegate, error = std::move(error), done = std::move(done)] {
    with_autorelease_pool([&] {
      SEL did_stop = sel("stream:didStopWithError:");
      if (delegate != nullptr && send<BOOL>(delegate, sel("respondsToSelector:"), did_stop)) {
        id ns_error = make_error(error.code, error.domain, error.description);
        send<void>(delegate, did_stop, stream, ns_error);
        release(ns_error);
      }
      // Released inside the pool, since either release may be the last one and a dealloc may
      // autorelease.
      release(delegate);
      release(stream);
    });
    // Called after the pool has been drained and the references above are gone, so a caller
    // waiting for it can then check what is still alive.
    done();
  }).detach();
  return {};
}

std::expected<void, std::string> post_to_stream_output(
    int64_t stream_id, NSInteger type, std::function<void(id stream, id output)> work) {
  auto record = live_record(stream_id);
  id stream = record != nullptr ? retained_stream(*record) : nullptr;
  if (stream == nullptr) return std::unexpected(no_stream(stream_id));
  OutputEntry* output = nullptr;
  StreamState state;
  {
    std::lock_guard guard(record->lock);
    state = record->state;
    for (const auto& entry : record->outputs) {
      if (entry->type == type) {
        output = entry.get();
        break;
      }
    }
  }
  if (state != StreamState::Running || output == nullptr) {
    release(stream);
    return std::unexpected(state != StreamState::Running
                               ? "stream " + std::to_string(stream_id) + " is not running"
                               : "stream " + std::to_string(stream_id) + " has no output of type " +
                                     std::to_string(type));
  }
  struct Delivery {
    std::function<void(id, id)> work;
    id stream;
    OutputEntry* output;
  };
  // The entry and its queue stay while the work is pending: the stream holds them, and the
  // stream is held until the work has run. The output's weak reference is loaded as the work
  // runs, so an output that goes while frames are queued for it gets none of them.
  dispatch_async_f(output->queue, new Delivery{std::move(work), stream, output}, [](void* raw) {
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(raw));
    id output = weak_load_retained(&delivery->output->output);
    delivery->work(delivery->stream, output);
    release(output);
    release(delivery->stream);
  });
  return {};
}

// The shared pointer lets a caller go on using the pool after the stream is gone. Null means that
// no live stream has this id, or that its destructor has already taken the pool out of the record.
std::shared_ptr<SurfacePool> stream_surfaces(int64_t stream_id) {
  auto record = live_record(stream_id);
  if (record == nullptr) return nullptr;
  std::lock_guard guard(record->lock);
  return record->surfaces;
}

void wait_stream_output_drained(int64_t stream_id, NSInteger type) {
  auto record = live_record(stream_id);
  if (record == nullptr) return;
  dispatch_queue_t queue = nullptr;
  {
    std::lock_guard guard(record->lock);
    for (const auto& entry : record->outputs) {
      if (entry->type == type) {
        queue = entry->queue;
        dispatch_retain(queue);
        break;
      }
    }
  }
  if (queue == nullptr) return;
  dispatch_sync_f(queue, nullptr, [](void*) {});
  dispatch_release(queue);
}

}  // namespace macos_sim
