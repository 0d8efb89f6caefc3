#include "napi/fault.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "internal.h"

namespace napi {
namespace {

thread_local bool inside_promise_body = false;

// Source paths are reported from the library's folder on ("src/ring.cc"), as the build sees
// them in the repository.
std::string_view short_path(std::string_view path) {
  constexpr std::string_view MARKER = "/native/";
  auto at = path.rfind(MARKER);
  if (at == std::string_view::npos) return path;
  auto rest = path.substr(at + MARKER.size());
  auto library_end = rest.find('/');
  return library_end == std::string_view::npos ? rest : rest.substr(library_end + 1);
}

}  // namespace

void detail::set_in_promise_body(bool inside) {
  inside_promise_body = inside;
}

bool in_promise_body() {
  return inside_promise_body;
}

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

void fault(std::string message, bool fixed, std::source_location where) {
  std::string report = detail::concat("thread '", current_thread_name(), "' faulted at ",
                                      short_path(where.file_name()), ":", where.line(), ":",
                                      where.column(), ":\n", message, "\n");
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  // A second fault while one unwinds cannot unwind as well.
  if (inside_promise_body && std::uncaught_exceptions() == 0) {
    throw Fault{std::move(message), fixed};
  }
  std::abort();
}

}  // namespace napi
