// Runs a piece of code as a promise body on the task runtime, where a fault unwinds instead of
// aborting, and reports the fault's message.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>

#include "napi/napi.h"

namespace vistrel::testing {

// The message of the fault `body` raised, or none when it returned normally.
inline std::optional<std::string> fault_of(std::function<void()> body) {
  napi::runtime::start(1);
  std::promise<std::optional<std::string>> outcome;
  auto result = outcome.get_future();
  auto* shared = &outcome;
  napi::runtime::submit(napi::runtime::Job{
      [body = std::move(body), shared] {
        body();
        shared->set_value(std::nullopt);
      },
      [shared](const napi::Fault& fault) { shared->set_value(fault.message); },
  });
  return result.get();
}

}  // namespace vistrel::testing
