// Faults: broken invariants. Reported to stderr with the thread name and source location, e.g.
//   thread 'napi-worker-2' faulted at src/ring.cc:120:9:
//   reservation key matches slot
// Inside a promise body (on a runtime worker) the fault then unwinds as napi::Fault, which only
// the worker catches, and the promise is rejected with GenericFailure and the message when it is
// a fixed text, or "Panic in async function" when it was formatted. Anywhere else the process
// aborts after the report.
#pragma once

#include <source_location>
#include <sstream>
#include <string>
#include <utility>

namespace napi {

// Thrown only inside promise bodies; never catch it outside the runtime's worker.
struct Fault {
  std::string message{};
  bool fixed = true;  // a fixed text (NAPI_FAULT, NAPI_ASSERT) rather than a formatted message
};

[[noreturn]] void fault(std::string message, bool fixed,
                        std::source_location where = std::source_location::current());

// True while the calling thread runs a promise body on a runtime worker.
bool in_promise_body();

// The calling thread's name as faults report it ("<unnamed>" when it has none).
std::string current_thread_name();

namespace detail {
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return std::move(out).str();
}
}  // namespace detail

}  // namespace napi

// A fault with a fixed text.
#define NAPI_FAULT(text) ::napi::fault(text, true)

// A fault with a message built from its parts by operator<< (promise rejections show
// "Panic in async function" instead of it).
#define NAPI_FAULT_FMT(...) ::napi::fault(::napi::detail::concat(__VA_ARGS__), false)

// Faults with the fixed text "assertion failed: <expr as written>" when expr is false.
#define NAPI_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : ::napi::fault("assertion failed: " #expr, true))

// Faults with a formatted message showing both values when they differ.
#define NAPI_ASSERT_EQ(left, right)                                                       \
  do {                                                                                    \
    const auto& napi_left_ = (left);                                                      \
    const auto& napi_right_ = (right);                                                    \
    if (!(napi_left_ == napi_right_)) {                                                   \
      ::napi::fault(::napi::detail::concat("assertion `" #left " == " #right "` failed\n" \
                                           "  left: ",                                    \
                                           napi_left_, "\n right: ", napi_right_),        \
                    false);                                                               \
    }                                                                                     \
  } while (false)
