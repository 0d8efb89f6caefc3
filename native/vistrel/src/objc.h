// Typed Objective-C messaging from C++, cached selectors, an owning holder for retained
// Objective-C and Core Foundation references and an autorelease pool scope.
//
// Ownership follows Cocoa's naming rules: only alloc/new/copy/mutableCopy (and Core Foundation's
// Create/Copy functions) give the caller a reference, which Retained::adopt takes over; every
// getter answers an object the caller does not own (+0, owned by its receiver or autoreleased),
// which Retained::retain holds when it must outlive the pool or its receiver.
//
// Every message goes through send<R>(receiver, selector, args...): the implementation is cast to
// the exact function type R(id, SEL, Args...), so arguments must be passed with the exact types
// the method declares (NSInteger, BOOL, CGRect, CMTime, ...), not whatever literal happens to
// convert. Only send/super_send differ between the Apple and the GNU runtime.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include <CoreFoundation/CoreFoundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

// The runtime's autorelease pool entry points: Apple's libobjc exports them, no public header
// declares them.
extern "C" {
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* pool);
}

namespace vistrel::objc {

// A string literal usable as a template argument, so each selector name gets one cache.
template <size_t N>
struct FixedString {
  constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, chars); }
  char chars[N];
};

// A selector registered on first use and kept for the rest of the process. Two threads that
// race on the first use may both register the name; the runtime answers the same selector.
class CachedSelector {
 public:
  explicit constexpr CachedSelector(const char* name) : name_(name) {}
  SEL get() const {
    SEL sel = sel_.load(std::memory_order_acquire);
    if (sel == nullptr) {
      sel = sel_registerName(name_);
      sel_.store(sel, std::memory_order_release);
    }
    return sel;
  }

 private:
  const char* name_;
  mutable std::atomic<SEL> sel_{nullptr};
};

// The process-wide cached selector for `Name`: objc::selector<"setWidth:">().
template <FixedString Name>
SEL selector() {
  static constinit CachedSelector cache{Name.chars};
  return cache.get();
}

// The class registered under `name`, or Nil. Not cached: a class may be registered later.
inline Class lookup_class(const char* name) {
  return objc_getClass(name);
}

inline id as_id(id object) {
  return object;
}
inline id as_id(Class cls) {
  return reinterpret_cast<id>(cls);
}

namespace detail {
// On x86-64 a struct larger than 16 bytes comes back through memory, so Apple's runtime sends
// it through the _stret entry points. arm64 has no such entry point: objc_msgSend returns every
// type, and the _stret names are not even declared there.
template <class R>
constexpr bool returns_large_struct() {
  if constexpr (std::is_class_v<R>) {
    return sizeof(R) > 16;
  } else {
    return false;  // sizeof(void) is ill-formed even where it is never evaluated
  }
}

// Function pointers of different types convert through void(*)() without a cast warning.
template <class To, class From>
To function_cast(From function) {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(function));
}
}  // namespace detail

// A C function as a method implementation for class_addMethod.
template <class R, class... Args>
IMP as_imp(R (*function)(Args...)) {
  return detail::function_cast<IMP>(function);
}

// [receiver sel args...]. A nil receiver answers zero (and nothing for a struct on Apple).
template <class R, class Receiver, class... Args>
R send(Receiver receiver, SEL sel, Args... args) {
  id self = as_id(receiver);
#if __APPLE__ && __x86_64__
  if constexpr (detail::returns_large_struct<R>()) {
    return detail::function_cast<R (*)(id, SEL, Args...)>(objc_msgSend_stret)(self, sel, args...);
  } else {
    return detail::function_cast<R (*)(id, SEL, Args...)>(objc_msgSend)(self, sel, args...);
  }
#elif __APPLE__
  return detail::function_cast<R (*)(id, SEL, Args...)>(objc_msgSend)(self, sel, args...);
#else
  IMP imp = objc_msg_lookup(self, sel);
  return detail::function_cast<R (*)(id, SEL, Args...)>(imp)(self, sel, args...);
#endif
}

// [super sel args...] from a method of a class whose superclass is `superclass`.
template <class R, class... Args>
R super_send(id self, Class superclass, SEL sel, Args... args) {
  objc_super super_receiver{self, superclass};
#if __APPLE__ && __x86_64__
  if constexpr (detail::returns_large_struct<R>()) {
    return detail::function_cast<R (*)(objc_super*, SEL, Args...)>(objc_msgSendSuper_stret)(
        &super_receiver, sel, args...);
  } else {
    return detail::function_cast<R (*)(objc_super*, SEL, Args...)>(objc_msgSendSuper)(
        &super_receiver, sel, args...);
  }
#elif __APPLE__
  return detail::function_cast<R (*)(objc_super*, SEL, Args...)>(objc_msgSendSuper)(&super_receiver,
                                                                                    sel, args...);
#else
  IMP imp = objc_msg_lookup_super(&super_receiver, sel);
  return detail::function_cast<R (*)(id, SEL, Args...)>(imp)(self, sel, args...);
#endif
}

// Asks `respondsToSelector:` anew on every call (what a runtime offers is its answer, not the
// class's method list); both selectors come from process-wide caches.
inline bool responds_to(id receiver, SEL sel) {
  return send<BOOL>(receiver, selector<"respondsToSelector:">(), sel) != NO;
}

// The selector `Name` when `receiver` answers YES for it, for optional methods:
//   if (auto sel = objc::if_responds<"setSourceRect:">(configuration)) send<void>(..., *sel, r);
template <FixedString Name>
std::optional<SEL> if_responds(id receiver) {
  SEL sel = selector<Name>();
  if (!responds_to(receiver, sel)) return std::nullopt;
  return sel;
}

// Sends the one-argument message `Name` when `receiver` answers YES for it; true when sent.
template <FixedString Name, class Value>
bool send_if_responds(id receiver, Value value) {
  auto sel = if_responds<Name>(receiver);
  if (!sel) return false;
  send<void>(receiver, *sel, value);
  return true;
}

// How Retained<T> retains and releases: Objective-C objects by message, everything else
// (CFStringRef, CVPixelBufferRef, IOSurfaceRef, ...) through Core Foundation.
template <class T>
struct RetainTraits {
  static T retain(T object) { return static_cast<T>(const_cast<void*>(CFRetain(object))); }
  static void release(T object) { CFRelease(object); }
};
template <>
struct RetainTraits<id> {
  static id retain(id object) { return send<id>(object, selector<"retain">()); }
  static void release(id object) { send<void>(object, selector<"release">()); }
};

// The one owner of a reference: adopt() takes over a +1 the caller got, retain() adds one to a
// borrowed object. Move-only; releases in the destructor. `Traits` says how, for kinds of
// reference with release functions of their own (blocks).
template <class T, class Traits = RetainTraits<T>>
class Retained {
 public:
  Retained() = default;
  [[nodiscard]] static Retained adopt(T object) { return Retained(object); }
  [[nodiscard]] static Retained retain(T object) {
    return Retained(object != nullptr ? Traits::retain(object) : nullptr);
  }

  Retained(Retained&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Retained& operator=(Retained&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  Retained(const Retained&) = delete;
  Retained& operator=(const Retained&) = delete;
  ~Retained() { reset(); }

  T get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Releases what is held and adopts `object` (a +1 reference or null).
  void reset(T object = nullptr) {
    T old = std::exchange(object_, object);
    if (old != nullptr) Traits::release(old);
  }

  // Gives up ownership without releasing.
  [[nodiscard]] T take() { return std::exchange(object_, nullptr); }

  // For out-parameters that receive a +1 reference (Core Foundation's ...WithRetained...
  // results): releases what is held and returns the address to write into. Not for NSError**,
  // whose error is autoreleased.
  T* InitializeInto() {
    reset();
    return &object_;
  }

 private:
  explicit Retained(T object) : object_(object) {}
  T object_ = nullptr;
};

// An autorelease pool for the scope: every body that talks to Cocoa on a thread that has none
// (runtime workers, the JavaScript thread's synchronous calls and finaliser) runs inside one, or
// what getters autorelease there would leak for ever. Libdispatch's work items and the threads
// on which the frameworks call handlers bring their own.
class AutoreleasePool {
 public:
  AutoreleasePool() : token_(objc_autoreleasePoolPush()) {}
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;
  ~AutoreleasePool() { objc_autoreleasePoolPop(token_); }

 private:
  void* token_;
};

}  // namespace vistrel::objc
