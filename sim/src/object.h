// The object model of the simulated platform: every simulated object, Core Foundation
// types included, is an instance of a GNU-runtime class rooted at our own NSObject.
// The root keeps the reference count and an optional C++ payload in instance variables,
// so classes registered elsewhere (an addon's own NSObject subclass) get the same
// alloc/retain/release/dealloc behaviour and show in the live counts.
#pragma once

#include <objc/message.h>
#include <objc/runtime.h>

#include <cassert>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

namespace macos_sim {

namespace detail {

struct PayloadBase {
  virtual ~PayloadBase() = default;
};

template <class T>
struct Payload final : PayloadBase {
  template <class... Args>
  explicit Payload(Args&&... args) : value(std::forward<Args>(args)...) {}
  T value;
};

using PayloadFactory = PayloadBase* (*)();

// Registers `name` under `superclass` (once); `factory` (may be null) builds the payload of
// instances made by +alloc.
Class register_class(const char* name, const char* superclass, PayloadFactory factory);
// A fresh instance with retain count 1 and no payload; counts as live.
id instantiate(Class cls);
PayloadBase*& payload_slot(const void* object);

}  // namespace detail

// Registers (once) a class `name` under `superclass` whose instances carry a C++ payload T
// (constructed by make<T>, destroyed at dealloc). Safe to call repeatedly; returns the class.
// When T is default-constructible, +alloc gives instances a default payload too.
template <class T>
Class sim_class(const char* name, const char* superclass = "NSObject") {
  detail::PayloadFactory factory = nullptr;
  if constexpr (std::is_default_constructible_v<T>) {
    factory = []() -> detail::PayloadBase* { return new detail::Payload<T>(); };
  }
  return detail::register_class(name, superclass, factory);
}

// New instance with retain count 1; live count of its class + 1 (until dealloc).
template <class T, class... Args>
id make(Class cls, Args&&... args) {
  id object = detail::instantiate(cls);
  detail::payload_slot(object) = new detail::Payload<T>(std::forward<Args>(args)...);
  return object;
}

// The payload of an object made by make<T> (checked in debug builds).
template <class T>
T& payload(const void* object) {
  detail::PayloadBase* base = detail::payload_slot(object);
  assert(base != nullptr && dynamic_cast<detail::Payload<T>*>(base) != nullptr);
  return static_cast<detail::Payload<T>*>(base)->value;
}

// A caller that broke a platform contract: says what (and of which class, given the object) on
// standard error and ends the process, as the platform stops such a caller with an exception
// nobody catches.
[[noreturn]] void fault(const char* what, const void* object = nullptr);
id retain(const void* object);     // returns the object; null passes through
void release(const void* object);  // null is ignored
// Hands the caller's reference to the innermost autorelease pool of this thread, which
// releases it when popped; returns the object (null passes through). With no pool in place
// the object would leak for ever on a Mac, so the simulation aborts with a message instead.
id autorelease(const void* object);
// What many framework calls do besides their work: leave a temporary of their own in the
// caller's innermost pool, so that a caller with no pool in place is reported at the call (a
// Mac would leak the temporary for ever). `call` names the call in that report.
void autorelease_temporary(const char* call);
// Runs `body` inside an autorelease pool of its own, as libdispatch runs every work item and
// as the threads on which the frameworks call their handlers do.
template <class F>
void with_autorelease_pool(F&& body);
long retain_count(const void* object);
// Retains unless the object's last reference is already gone (its dealloc has begun);
// answers whether it retained. For registries that hold objects without owning them.
bool try_retain(const void* object);
// Zeroing weak references, as the runtime's __weak variables: `location` (which must stay at
// one address while it holds an object) is registered with the object and cleared once the
// object's dealloc has begun. weak_store with null unregisters the location.
void weak_store(id* location, const void* object);
// The object at `location`, retained (+1), or null when it is gone or going.
id weak_load_retained(id* location);
void add_method(Class cls, const char* selector, IMP imp, const char* types);  // instance
void add_class_method(Class cls, const char* selector, IMP imp, const char* types);
int64_t live_count(const char* class_name);    // objects of exactly that class alive
std::map<std::string, int64_t> live_counts();  // every class with a non-zero count

// A method implementation of any signature as the runtime's IMP.
template <class F>
IMP imp(F* function) {
  return reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(function));
}

// Sends `selector` with the exact function type of the method (struct returns included).
template <class R, class... Args>
R send(const void* receiver, SEL selector, Args... args) {
  id self = static_cast<id>(const_cast<void*>(receiver));
  auto method = reinterpret_cast<R (*)(id, SEL, Args...)>(
      reinterpret_cast<void (*)()>(objc_msg_lookup(self, selector)));
  return method(self, selector, args...);
}

namespace detail {
void* pool_push();
void pool_pop(void* token);
}  // namespace detail

template <class F>
void with_autorelease_pool(F&& body) {
  struct Pool {
    void* token = detail::pool_push();
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { detail::pool_pop(token); }
  } pool;
  body();
}

// Takes a framework's shared object (made on first use, kept for the process) out of the live
// counts; unlike a constant it keeps counting its references, so it must never lose its last.
id uncounted(const void* object);

// Makes a process-lifetime constant (kCFBooleanTrue, constant keys): retain and release
// no longer change it, it is never deallocated and it leaves the live counts.
id immortal(const void* object);

}  // namespace macos_sim
