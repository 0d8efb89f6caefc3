#include "object.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace macos_sim {
namespace {

// The root stores the retain count minus one, so that an instance made directly with
// class_createInstance (zero-filled) starts at a count of one like one made by +alloc.
// Stored values at or above this mark belong to immortal objects; retain/release leave
// them alone.
constexpr long IMMORTAL_REFS = LONG_MAX / 2;
constexpr long IMMORTAL_MARK = LONG_MAX / 4;

struct Registry {
  std::mutex lock;
  std::unordered_map<Class, detail::PayloadFactory> factories;
  std::unordered_map<Class, int64_t> live;
};

Registry& registry() {
  static Registry* instance = new Registry;  // outlives every static destructor
  return *instance;
}

struct RootLayout {
  Class root;
  ptrdiff_t refs_offset;
  ptrdiff_t payload_offset;
  ptrdiff_t counted_offset;
};

std::atomic<long>& refs_of(const void* object);
bool& counted_of(const void* object);

SEL sel(const char* name) {
  return sel_registerName(name);
}

bool is_class_object(id self) {
  return class_isMetaClass(object_getClass(self));
}

void count_live(Class cls, int64_t delta) {
  auto& reg = registry();
  std::lock_guard guard(reg.lock);
  auto it = reg.live.try_emplace(cls, 0).first;
  it->second += delta;
  if (it->second == 0) reg.live.erase(it);
}

id root_alloc(id cls, SEL) {
  detail::PayloadFactory factory = nullptr;
  {
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    for (Class c = reinterpret_cast<Class>(cls); c != Nil && factory == nullptr;
         c = class_getSuperclass(c)) {
      if (auto it = reg.factories.find(c); it != reg.factories.end()) factory = it->second;
    }
  }
  id object = detail::instantiate(reinterpret_cast<Class>(cls));
  if (factory != nullptr) detail::payload_slot(object) = factory();
  return object;
}

id root_new(id cls, SEL) {
  id object = root_alloc(cls, sel("alloc"));
  return send<id>(object, sel("init"));
}

id root_init(id self, SEL) {
  return self;
}

id root_retain(id self, SEL) {
  if (is_class_object(self)) return self;
  auto& refs = refs_of(self);
  if (refs.load(std::memory_order_relaxed) < IMMORTAL_MARK) {
    refs.fetch_add(1, std::memory_order_relaxed);
  }
  return self;
}

void root_release(id self, SEL) {
  if (is_class_object(self)) return;
  auto& refs = refs_of(self);
  long before = refs.load(std::memory_order_relaxed);
  if (before >= IMMORTAL_MARK) return;
  before = refs.fetch_sub(1, std::memory_order_acq_rel);
  if (before < 0) {
    std::fprintf(stderr, "macos_sim: over-release of a %s\n", object_getClassName(self));
    std::abort();
  }
  if (before == 0) {
    send<void>(self, sel("dealloc"));
  }
}

unsigned long root_retain_count(id self, SEL) {
  if (is_class_object(self)) return ULONG_MAX;
  return static_cast<unsigned long>(refs_of(self).load(std::memory_order_relaxed) + 1);
}

void root_dealloc(id self, SEL) {
  detail::PayloadBase*& slot = detail::payload_slot(self);
  delete slot;
  slot = nullptr;
  if (counted_of(self)) count_live(object_getClass(self), -1);
  object_dispose(self);
}

BOOL root_responds_to_selector(id self, SEL, SEL selector) {
  return class_respondsToSelector(object_getClass(self), selector) ? YES : NO;
}

BOOL root_is_kind_of_class(id self, SEL, Class cls) {
  for (Class c = object_getClass(self); c != Nil; c = class_getSuperclass(c)) {
    if (c == cls) return YES;
  }
  return NO;
}

Class root_class(id self, SEL) {
  return is_class_object(self) ? reinterpret_cast<Class>(self) : object_getClass(self);
}

RootLayout register_root() {
  Class root = objc_getClass("NSObject");
  if (root != Nil) {
    std::fprintf(stderr, "macos_sim: an NSObject class is already registered\n");
    std::abort();
  }
  root = objc_allocateClassPair(Nil, "NSObject", 0);
  class_addIvar(root, "isa", sizeof(Class), 3, "#");
  class_addIvar(root, "sim_refs", sizeof(long), 3, "q");
  class_addIvar(root, "sim_payload", sizeof(void*), 3, "^v");
  class_addIvar(root, "sim_counted", sizeof(bool), 0, "C");
  Class meta = object_getClass(reinterpret_cast<id>(root));
  class_addMethod(meta, sel("alloc"), imp(root_alloc), "@@:");
  class_addMethod(meta, sel("new"), imp(root_new), "@@:");
  class_addMethod(root, sel("init"), imp(root_init), "@@:");
  class_addMethod(root, sel("retain"), imp(root_retain), "@@:");
  class_addMethod(root, sel("release"), imp(root_release), "v@:");
  class_addMethod(root, sel("retainCount"), imp(root_retain_count), "Q@:");
  class_addMethod(root, sel("dealloc"), imp(root_dealloc), "v@:");
  class_addMethod(root, sel("respondsToSelector:"), imp(root_responds_to_selector), "C@::");
  class_addMethod(root, sel("isKindOfClass:"), imp(root_is_kind_of_class), "C@:#");
  class_addMethod(root, sel("class"), imp(root_class), "#@:");
  objc_registerClassPair(root);
  return RootLayout{root, ivar_getOffset(class_getInstanceVariable(root, "sim_refs")),
                    ivar_getOffset(class_getInstanceVariable(root, "sim_payload")),
                    ivar_getOffset(class_getInstanceVariable(root, "sim_counted"))};
}

const RootLayout& root_layout() {
  static const RootLayout layout = register_root();
  return layout;
}

// The root exists as soon as the library is loaded, before anyone looks it up by name.
[[maybe_unused]] const RootLayout& root_at_load = root_layout();

std::atomic<long>& refs_of(const void* object) {
  auto* bytes = static_cast<char*>(const_cast<void*>(object));
  return *reinterpret_cast<std::atomic<long>*>(bytes + root_layout().refs_offset);
}

bool& counted_of(const void* object) {
  auto* bytes = static_cast<char*>(const_cast<void*>(object));
  return *reinterpret_cast<bool*>(bytes + root_layout().counted_offset);
}

}  // namespace

namespace detail {

Class register_class(const char* name, const char* superclass, PayloadFactory factory) {
  root_layout();
  auto& reg = registry();
  std::lock_guard guard(reg.lock);
  Class cls = objc_getClass(name);
  if (cls == Nil) {
    Class super = objc_getClass(superclass);
    if (super == Nil) {
      std::fprintf(stderr, "macos_sim: superclass %s of %s is not registered\n", superclass, name);
      std::abort();
    }
    cls = objc_allocateClassPair(super, name, 0);
    objc_registerClassPair(cls);
  }
  if (factory != nullptr) reg.factories.try_emplace(cls, factory);
  return cls;
}

id instantiate(Class cls) {
  id object = class_createInstance(cls, 0);
  refs_of(object).store(0, std::memory_order_relaxed);
  payload_slot(object) = nullptr;
  counted_of(object) = true;
  count_live(cls, 1);
  return object;
}

PayloadBase*& payload_slot(const void* object) {
  auto* bytes = static_cast<char*>(const_cast<void*>(object));
  return *reinterpret_cast<PayloadBase**>(bytes + root_layout().payload_offset);
}

}  // namespace detail

id retain(const void* object) {
  if (object == nullptr) return nullptr;
  return send<id>(object, sel("retain"));
}

void release(const void* object) {
  if (object == nullptr) return;
  send<void>(object, sel("release"));
}

long retain_count(const void* object) {
  if (object == nullptr) return 0;
  return static_cast<long>(send<unsigned long>(object, sel("retainCount")));
}

bool try_retain(const void* object) {
  auto& refs = refs_of(object);
  long extra = refs.load(std::memory_order_relaxed);
  while (extra >= 0) {
    if (extra >= IMMORTAL_MARK) return true;
    if (refs.compare_exchange_weak(extra, extra + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void add_method(Class cls, const char* selector, IMP imp, const char* types) {
  SEL s = sel(selector);
  if (!class_addMethod(cls, s, imp, types)) class_replaceMethod(cls, s, imp, types);
}

void add_class_method(Class cls, const char* selector, IMP imp, const char* types) {
  add_method(object_getClass(reinterpret_cast<id>(cls)), selector, imp, types);
}

int64_t live_count(const char* class_name) {
  Class cls = objc_getClass(class_name);
  if (cls == Nil) return 0;
  auto& reg = registry();
  std::lock_guard guard(reg.lock);
  auto it = reg.live.find(cls);
  return it == reg.live.end() ? 0 : it->second;
}

std::map<std::string, int64_t> live_counts() {
  auto& reg = registry();
  std::lock_guard guard(reg.lock);
  std::map<std::string, int64_t> counts;
  for (const auto& [cls, count] : reg.live) counts.emplace(class_getName(cls), count);
  return counts;
}

id immortal(const void* object) {
  id self = static_cast<id>(const_cast<void*>(object));
  if (refs_of(self).exchange(IMMORTAL_REFS) < IMMORTAL_MARK && counted_of(self)) {
    counted_of(self) = false;
    count_live(object_getClass(self), -1);
  }
  return self;
}

}  // namespace macos_sim
