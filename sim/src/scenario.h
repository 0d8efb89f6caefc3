// The machine and ScreenCaptureKit runtime that the simulation currently plays.
#pragma once

#include <macos_sim/control.h>

#include <chrono>
#include <functional>
#include <string>

#include "foundation.h"

namespace macos_sim {

struct Scenario {
  NSOperatingSystemVersion version = {14, 2, 1};
  std::string version_sentence = "Version 14.2.1 (Build 23C71)";
  bool screen_permission = true;
  std::vector<DisplaySpec> displays = {DisplaySpec{}};
  std::vector<WindowSpec> windows;
  ContentFetch content_fetch = ContentFetch::Deliver;
  std::chrono::milliseconds content_delay{0};  // on top of the handler delay
  std::set<std::string> nil_returns;
  std::set<std::string> hidden_selectors;
  StreamBehaviour stream;
};

// A copy of the current scenario, taken under its lock.
Scenario scenario();
bool answers_nil(const char* getter);
bool selector_hidden(const char* selector);
bool version_at_least(const NSOperatingSystemVersion& version,
                      const NSOperatingSystemVersion& wanted);

// Completion handlers that never run are kept here (copied) until reset() or process end,
// then released without being called.
void keep_unrun_block(void* block);

// Runs `task` on a thread of its own after the handler delay and `extra`.
void run_handler_later(std::function<void()> task,
                       std::chrono::milliseconds extra = std::chrono::milliseconds{0});

}  // namespace macos_sim
