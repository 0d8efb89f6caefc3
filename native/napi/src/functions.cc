#include "napi/functions.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace napi {
namespace {

#define NAPI_DECLARE_TAG(name)                 \
  struct name##_tag {                          \
    static constexpr const char* NAME = #name; \
  };
NAPI_BOUND_FUNCTIONS(NAPI_DECLARE_TAG)
#undef NAPI_DECLARE_TAG

// One stand-by per name, with that function's exact signature, so it can print the name.
template <class Tag, class F>
struct Standby;

template <class Tag, class... Args>
struct Standby<Tag, napi_status (*)(Args...)> {
  static napi_status call(Args...) {
    std::fprintf(stderr, "Node-API symbol %s has not been loaded\n", Tag::NAME);
    return napi_ok;
  }
};

const Functions& standby_table() {
  static const Functions TABLE = standby_functions();
  return TABLE;
}

// Tables are never freed: a thread may still be calling through an older one. They stay
// reachable from here (one per binding or test install).
std::atomic<const Functions*> current_table{nullptr};
std::mutex tables_mutex;
std::deque<Functions>& tables() {
  static std::deque<Functions> TABLES;  // guarded by tables_mutex
  return TABLES;
}

}  // namespace

Functions standby_functions() {
  Functions table;
#define NAPI_SET_STANDBY(name) table.name = &Standby<name##_tag, decltype(&::name)>::call;
  NAPI_BOUND_FUNCTIONS(NAPI_SET_STANDBY)
#undef NAPI_SET_STANDBY
  return table;
}

const Functions& fn() {
  const Functions* table = current_table.load(std::memory_order_acquire);
  return table != nullptr ? *table : standby_table();
}

void install_table(const Functions& table) {
  std::lock_guard lock(tables_mutex);
  tables().push_back(table);
  current_table.store(&tables().back(), std::memory_order_release);
}

void bind_from_host() {
  void* host = dlopen(nullptr, RTLD_NOW);
  Functions table = standby_functions();
  if (host != nullptr) {
#define NAPI_BIND(name)                                       \
  if (void* symbol = dlsym(host, #name); symbol != nullptr) { \
    table.name = reinterpret_cast<decltype(&::name)>(symbol); \
  }
    NAPI_BOUND_FUNCTIONS(NAPI_BIND)
#undef NAPI_BIND
    dlclose(host);
  }
  // Every registration binds again; an unchanged table is not copied once more.
  if (std::memcmp(&table, &fn(), sizeof table) != 0) install_table(table);
}

}  // namespace napi
