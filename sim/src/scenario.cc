/*
 * Keeps the one scenario the simulation plays, behind a single mutex. Setters change it through
 * update(), and readers take a copy or a yes/no answer under the same lock, so a caller works on a
 * consistent snapshot that later changes don't touch. The same state holds handler blocks that
 * will not run and the hooks that reset() calls after restoring the defaults. Handlers that do run
 * get a detached thread each, which sleeps first.
 */
#include "scenario.h"

#include <Block.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "screen_capture_kit.h"

namespace macos_sim {
namespace {

constexpr std::chrono::milliseconds HANDLER_DELAY{1};

struct State {
  std::mutex lock;
  Scenario scenario;
  std::vector<void*> unrun_blocks;
  std::vector<void (*)()> reset_hooks;

  ~State() {
    for (void* block : unrun_blocks) _Block_release(block);
  }
};

// Built on first use, so initialisers in other source files can call in here before main.
State& state() {
  static State instance;
  return instance;
}

// `change` runs with the lock held, and the mutex is not recursive: it must not call scenario(),
// answers_nil() or anything else here that locks.
template <class F>
void update(F&& change) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  change(s.scenario);
}

// The optional ScreenCaptureKit selectors, each with the macOS version in which Apple's SDK
// introduces it: a simulated macOS offers those its version has.
struct OptionalSelector {
  const char* name;
  NSOperatingSystemVersion introduced;
};

constexpr OptionalSelector OPTIONAL_SELECTORS[] = {
    {"setSourceRect:", {12, 3, 0}},
    {"setStreamName:", {14, 0, 0}},
    {"setScalesToFit:", {12, 3, 0}},
    {"setColorSpaceName:", {12, 3, 0}},
    {"setCaptureDynamicRange:", {15, 0, 0}},
    {"setCapturesAudio:", {13, 0, 0}},
    {"setSampleRate:", {13, 0, 0}},
    {"setChannelCount:", {13, 0, 0}},
    {"setExcludesCurrentProcessAudio:", {13, 0, 0}},
    {"contentRect", {14, 0, 0}},
    {"pointPixelScale", {14, 0, 0}},
};

// A zero patch is dropped: 14, 2, 1 gives "14.2.1" and 14, 0, 0 gives "14.0".
std::string version_text(NSInteger major, NSInteger minor, NSInteger patch) {
  std::string text = std::to_string(major) + "." + std::to_string(minor);
  if (patch != 0) text += "." + std::to_string(patch);
  return text;
}

}  // namespace

// The first differing part decides: 14.0.0 satisfies 13.5.2 on the major number alone. Equal
// versions satisfy each other.
bool version_at_least(const NSOperatingSystemVersion& version,
                      const NSOperatingSystemVersion& wanted) {
  if (version.majorVersion != wanted.majorVersion) {
    return version.majorVersion > wanted.majorVersion;
  }
  if (version.minorVersion != wanted.minorVersion) {
    return version.minorVersion > wanted.minorVersion;
  }
  return version.patchVersion >= wanted.patchVersion;
}

// Matches the exact spelling, colon included: "setSourceRect:" is found, "setSourceRect" is not.
bool is_optional_selector(std::string_view name) {
  for (const auto& selector : OPTIONAL_SELECTORS) {
    if (name == selector.name) return true;
  }
  return false;
}

Scenario scenario() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return s.scenario;
}

bool answers_nil(const char* getter) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return s.scenario.nil_returns.contains(getter);
}

bool selector_hidden(const char* selector) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return s.scenario.hidden_selectors.contains(selector);
}

// Takes over the caller's reference, so the caller must not release the block afterwards.
void keep_unrun_block(void* block) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.unrun_blocks.push_back(block);
}

void run_handler_later(std::function<void()> task, std::chrono::milliseconds extra) {
  std::thread([task = std::move(task), extra] {
    std::this_thread::sleep_for(HANDLER_DELAY + extra);
    task();
  }).detach();
}

void reset() {
  std::vector<void*> blocks;
  std::vector<void (*)()> hooks;
  {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.scenario = Scenario{};
    blocks.swap(s.unrun_blocks);
    // Copied, not swapped out like the blocks, so the hooks stay registered for the next reset.
    // They run unlocked and may call the setters.
    hooks = s.reset_hooks;
  }
  // Released outside the lock: a block's clean-up may call back into the simulation.
  for (void* block : blocks) _Block_release(block);
  forget_streams();
  for (auto hook : hooks) hook();
}

void add_reset_hook(void (*hook)()) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.reset_hooks.push_back(hook);
}

void set_os_version(NSInteger major, NSInteger minor, NSInteger patch,
                    std::optional<std::string> sentence) {
  update([&](Scenario& s) {
    s.version = {major, minor, patch};
    // Starts afresh, dropping earlier set_optional_selectors() choices, so call that after this.
    // Version 13.0.0 hides the four selectors introduced in 14 and 15.
    s.hidden_selectors.clear();
    for (const auto& selector : OPTIONAL_SELECTORS) {
      if (!version_at_least(s.version, selector.introduced)) {
        s.hidden_selectors.insert(selector.name);
      }
    }
    s.version_sentence =
        sentence ? *sentence : "Version " + version_text(major, minor, patch) + " (Build 23C71)";
  });
}

void set_screen_permission(bool granted) {
  update([&](Scenario& s) { s.screen_permission = granted; });
}

void set_displays(std::vector<DisplaySpec> displays) {
  update([&](Scenario& s) { s.displays = std::move(displays); });
}

void set_windows(std::vector<WindowSpec> windows) {
  update([&](Scenario& s) { s.windows = std::move(windows); });
}

void set_content_fetch(ContentFetch mode, std::chrono::milliseconds delay) {
  update([&](Scenario& s) {
    s.content_fetch = mode;
    s.content_delay = delay;
  });
}

// Replaces the whole set; names from an earlier call no longer answer nil.
void set_nil_returns(std::set<std::string> names) {
  update([&](Scenario& s) { s.nil_returns = std::move(names); });
}

// Merges: selectors absent from `offered` keep their present visibility.
void set_optional_selectors(const std::map<std::string, bool>& offered) {
  update([&](Scenario& s) {
    for (const auto& [selector, on] : offered) {
      if (on) {
        s.hidden_selectors.erase(selector);
      } else {
        s.hidden_selectors.insert(selector);
      }
    }
  });
}

void set_stream_behaviour(StreamBehaviour behaviour) {
  update([&](Scenario& s) { s.stream = std::move(behaviour); });
}

StreamBehaviour stream_behaviour() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return s.scenario.stream;
}

}  // namespace macos_sim
