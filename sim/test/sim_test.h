// Helpers of the simulation's own tests: messaging by selector name and completion blocks
// built by the Block ABI around a C++ callable.
#pragma once

#include <Block.h>
#include <objc/runtime.h>

#include <atomic>
#include <functional>
#include <utility>

#include "object.h"

extern "C" {
extern void* _NSConcreteStackBlock[32];
// Exported by the simulation as by Apple's runtime; no header declares them.
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* pool);
}

namespace macos_sim::testing {

template <class R = id, class... Args>
R msg(const void* receiver, const char* selector, Args... args) {
  return send<R>(receiver, sel_registerName(selector), args...);
}

inline id cls(const char* name) {
  return reinterpret_cast<id>(objc_getClass(name));
}

// An autorelease pool for a scope: a test's thread has none of its own, as a thread that a
// program makes on a Mac has none, and many framework calls autorelease.
class ScopedPool {
 public:
  ScopedPool() : token_(objc_autoreleasePoolPush()) {}
  ScopedPool(const ScopedPool&) = delete;
  ScopedPool& operator=(const ScopedPool&) = delete;
  ~ScopedPool() { objc_autoreleasePoolPop(token_); }

 private:
  void* token_;
};

// A stack block whose heap copies share one callable; `disposed` counts destroyed copies.
template <class... Args>
class TestBlock {
 public:
  explicit TestBlock(std::function<void(Args...)> body) : layout_{body, this} {}
  void* get() { return &layout_; }
  int disposed() const { return disposed_.load(); }

 private:
  struct Layout;
  struct Descriptor {
    unsigned long reserved;
    unsigned long size;
    void (*copy)(void*, const void*);
    void (*dispose)(const void*);
    const char* signature;
    const char* layout;
  };
  // What the compiler writes for a block returning void that takes Args (objects here).
  static constexpr const char* SIGNATURES[] = {"v8@?0", "v16@?0@8", "v24@?0@8@16"};
  struct Layout {
    Layout(std::function<void(Args...)> f, TestBlock* o) : body(std::move(f)), owner(o) {}
    void* isa = _NSConcreteStackBlock;
    int flags = (1 << 25) | (1 << 30);  // copy and dispose helpers, signature
    int reserved = 0;
    void (*invoke)(Layout*, Args...) = [](Layout* self, Args... args) { self->body(args...); };
    const Descriptor* descriptor = &DESCRIPTOR;
    std::function<void(Args...)> body;
    TestBlock* owner;
  };
  static constexpr Descriptor DESCRIPTOR = {
      0,
      sizeof(Layout),
      [](void* dst, const void* src) {
        auto* to = static_cast<Layout*>(dst);
        const auto* from = static_cast<const Layout*>(src);
        new (&to->body) std::function<void(Args...)>(from->body);
        to->owner = from->owner;
      },
      [](const void* raw) {
        auto* layout = static_cast<Layout*>(const_cast<void*>(raw));
        layout->owner->disposed_++;
        layout->body.~function();
      },
      SIGNATURES[sizeof...(Args)],
      nullptr};

  Layout layout_;
  std::atomic<int> disposed_ = 0;
};

}  // namespace macos_sim::testing
