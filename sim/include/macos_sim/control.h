// Drives the simulated machine from native tests and from macos_sim.node: the scenario
// (what the machine reports and how ScreenCaptureKit answers), live-object counts, and the
// streams that ScreenCaptureKit has created.
#pragma once

#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <objc/NSObjCRuntime.h>
#include <objc/runtime.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace macos_sim {

struct DisplaySpec {
  uint32_t id = 1;
  NSInteger width = 1920;
  NSInteger height = 1080;
  // What a content filter made for this display answers.
  CGRect content_rect = {{0, 0}, {1920, 1080}};
  float point_pixel_scale = 1.0f;
};

struct ApplicationSpec {
  std::string name;
  std::string bundle_id;
  int32_t pid = 0;
};

struct WindowSpec {
  uint32_t id = 0;
  std::optional<std::string> title;  // none: the window answers a nil title
  CGRect frame = {};
  bool on_screen = true;
  std::optional<ApplicationSpec> app;  // none: no owning application
  // What a content filter made for this window answers.
  CGRect content_rect = {};
  float point_pixel_scale = 1.0f;
};

enum class ContentFetch { Deliver, Error, Empty, ErrorWithContent, Never };
enum class HandlerOutcome { Succeed, Fail, Never };

struct StreamBehaviour {
  HandlerOutcome start = HandlerOutcome::Succeed;
  HandlerOutcome stop = HandlerOutcome::Succeed;
  std::set<NSInteger> refused_outputs;
};

// Restores the default scenario (macOS 14.2.1, permission granted, one 1920 x 1080 display,
// no windows, every optional selector offered, fetches and stream handlers succeeding after
// about 1 ms), forgets the listed streams and releases completion handlers that never ran.
// Live objects and streams that are still referenced are left alone.
void reset();
// Registers a function that reset() calls after restoring the core scenario.
void add_reset_hook(void (*hook)());

// Also sets which optional selectors are offered: those that this version of macOS has by
// Apple's SDK, so that the machine is one that exists (set_optional_selectors can then model an
// odd runtime).
void set_os_version(NSInteger major, NSInteger minor, NSInteger patch,
                    std::optional<std::string> sentence = std::nullopt);
void set_screen_permission(bool granted);
void set_displays(std::vector<DisplaySpec> displays);
void set_windows(std::vector<WindowSpec> windows);
// `delay`: how much later than the other handlers the content handler runs.
void set_content_fetch(ContentFetch mode,
                       std::chrono::milliseconds delay = std::chrono::milliseconds{0});
// Getters that answer nil: "displays", "windows", "arrayElement", "applicationName",
// "bundleIdentifier", "localizedDescription", "processInfo", "operatingSystemVersionString".
void set_nil_returns(std::set<std::string> names);
// Selector name -> offered; an absent name keeps its current setting.
void set_optional_selectors(const std::map<std::string, bool>& offered);
// Whether `name` is one of the optional selectors that set_optional_selectors takes.
bool is_optional_selector(std::string_view name);
void set_stream_behaviour(StreamBehaviour behaviour);
StreamBehaviour stream_behaviour();  // the behaviour now in force

// Live objects per class (objects of exactly that class not yet deallocated).
int64_t live_count(const char* class_name);
std::map<std::string, int64_t> live_counts();

// A value recorded from a configuration message.
struct ConfigNull {};
using ConfigValue = std::variant<ConfigNull, bool, int64_t, double, std::string, CMTime, CGRect>;
struct ConfigEntry {
  std::string selector;
  ConfigValue value;
};

struct QueueInfo {
  std::string label;
  unsigned int qos = 0;
  int relative_priority = 0;
};

enum class StreamState { Created, Starting, Running, Stopping, Stopped, Failed };
const char* stream_state_name(StreamState state);

struct StreamInfo {
  int64_t id = 0;
  std::string source_kind;  // "display" or "window"
  uint32_t source_id = 0;
  std::vector<ConfigEntry> config;  // in message order, as the stream was created with
  std::vector<NSInteger> outputs;   // output types in the order they were added
  std::optional<QueueInfo> queue;   // the first output's sample-handler queue
  StreamState state = StreamState::Created;
  bool alive = false;
  int64_t stop_requests = 0;  // stopCaptureWithCompletionHandler: messages received
};

// Every stream created since reset(), in creation order.
std::vector<StreamInfo> streams();
std::optional<StreamInfo> stream_info(int64_t stream_id);

struct StreamError {
  NSInteger code = 0;
  std::string domain;
  std::string description;
};
// Marks the live stream failed and sends stream:didStopWithError: to its delegate on a thread
// of its own; `done` runs on that thread after the delegate has returned. Fails when no live
// stream has that id.
std::expected<void, std::string> fail_stream(int64_t stream_id, StreamError error,
                                             std::function<void()> done);

// Posts `work` onto the sample-handler queue of the running stream's output of `type`; it
// runs there with the stream and the output, both kept alive until it has run. The stream holds
// its outputs weakly: `output` is nil when the output has gone by then, and nothing is to be
// delivered. Fails when no live stream has that id, when it is not running or has no output of
// that type.
std::expected<void, std::string> post_to_stream_output(
    int64_t stream_id, NSInteger type, std::function<void(id stream, id output)> work);
// Blocks until everything posted so far onto that output's queue has run (at once when the
// stream or the output is gone). Must not be called from that queue.
void wait_stream_output_drained(int64_t stream_id, NSInteger type);

}  // namespace macos_sim
