#include "object.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace macos_sim {

void fault(const char* what, const void* object) {
  if (object != nullptr) {
    std::fprintf(stderr, "macos_sim: %s of a %s\n", what,
                 object_getClassName(static_cast<id>(const_cast<void*>(object))));
  } else {
    std::fprintf(stderr, "macos_sim: %s\n", what);
  }
  std::abort();
}

namespace {

// The root stores the retain count minus one, so that an instance made directly with
// class_createInstance (zero-filled) starts at a count of one like one made by +alloc.
// Stored values at or above this mark belong to immortal objects; retain/release leave
// them alone.
constexpr long IMMORTAL_REFS = LONG_MAX / 2;
constexpr long IMMORTAL_MARK = LONG_MAX / 4;
// The stored count of a deallocated object whose memory is still held back (below).
constexpr long DEALLOCATED_REFS = LONG_MIN / 2;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool HOLD_BACK_FREED = false;  // AddressSanitizer reports a use after free itself
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool HOLD_BACK_FREED = false;
#else
constexpr bool HOLD_BACK_FREED = true;
#endif
#else
constexpr bool HOLD_BACK_FREED = true;
#endif
// Without AddressSanitizer the most recently deallocated objects keep their memory (isa and a
// dead count) for a while, so that a release or retain sent to one of them is reported as
// what it is instead of reading whatever the allocator left there.
constexpr size_t HELD_BACK_OBJECTS = 4096;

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
  ptrdiff_t weak_offset;
};

std::atomic<long>& refs_of(const void* object);
bool& counted_of(const void* object);
std::atomic<bool>& weakly_referenced(const void* object);

// Each thread's stack of autorelease pools: the objects handed over, and where each pool
// begins among them. A token is the depth of its pool (1 for the outermost). A thread has a
// stack only while a pool is in place. The stacks are kept by thread id rather than in
// thread-local storage: this library is loaded with dlopen, and ThreadSanitizer cannot order
// a detached thread's writes to its dynamic TLS block before glibc frees that block.
struct PoolStack {
  std::vector<const void*> objects;
  std::vector<size_t> starts;
};

struct PoolStacks {
  std::mutex lock;
  std::unordered_map<std::thread::id, PoolStack> by_thread;
};

PoolStacks& pool_stacks() {
  static PoolStacks* instance = new PoolStacks;  // outlives every static destructor
  return *instance;
}

// The locations of weak references, by the object they refer to.
struct WeakTable {
  std::mutex lock;
  std::unordered_map<const void*, std::vector<id*>> locations;
};

WeakTable& weak_table() {
  static WeakTable* instance = new WeakTable;  // outlives every static destructor
  return *instance;
}

void forget_weak_location(WeakTable& table, id* location) {
  const void* old = *location;
  if (old == nullptr) return;
  auto it = table.locations.find(old);
  if (it == table.locations.end()) return;
  std::erase(it->second, location);
  if (it->second.empty()) {
    table.locations.erase(it);
    weakly_referenced(old).store(false, std::memory_order_relaxed);
  }
}

// Called as dealloc begins (the count is already gone): no weak reference yields it again.
void clear_weak_references(id self) {
  if (!weakly_referenced(self).load(std::memory_order_relaxed)) return;
  auto& table = weak_table();
  std::lock_guard guard(table.lock);
  if (auto it = table.locations.find(self); it != table.locations.end()) {
    for (id* location : it->second) *location = nullptr;
    table.locations.erase(it);
  }
  weakly_referenced(self).store(false, std::memory_order_relaxed);
}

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
  const long before = refs.load(std::memory_order_relaxed);
  if (before <= DEALLOCATED_REFS / 2) fault("retain after dealloc", self);
  if (before < IMMORTAL_MARK) refs.fetch_add(1, std::memory_order_relaxed);
  return self;
}

void root_release(id self, SEL) {
  if (is_class_object(self)) return;
  auto& refs = refs_of(self);
  long before = refs.load(std::memory_order_relaxed);
  if (before >= IMMORTAL_MARK) return;
  before = refs.fetch_sub(1, std::memory_order_acq_rel);
  if (before < 0) fault("over-release", self);
  if (before == 0) {
    send<void>(self, sel("dealloc"));
  }
}

unsigned long root_retain_count(id self, SEL) {
  if (is_class_object(self)) return ULONG_MAX;
  return static_cast<unsigned long>(refs_of(self).load(std::memory_order_relaxed) + 1);
}

constexpr const char* NO_POOL =
    "autorelease with no autorelease pool in place (it would leak for ever on a Mac)";

// Hands the reference to this thread's innermost pool; false when the thread has none.
bool hand_to_pool(const void* object) {
  auto& stacks = pool_stacks();
  std::lock_guard guard(stacks.lock);
  auto it = stacks.by_thread.find(std::this_thread::get_id());
  if (it == stacks.by_thread.end()) return false;
  it->second.objects.push_back(object);
  return true;
}

id root_autorelease(id self, SEL) {
  if (is_class_object(self) || refs_of(self).load(std::memory_order_relaxed) >= IMMORTAL_MARK) {
    return self;
  }
  if (!hand_to_pool(self)) fault(NO_POOL, self);
  return self;
}

struct TemporaryData {};

Class temporary_class() {
  static const Class cls = sim_class<TemporaryData>("MacosSimTemporary");
  return cls;
}

void root_dealloc(id self, SEL) {
  clear_weak_references(self);
  detail::PayloadBase*& slot = detail::payload_slot(self);
  delete slot;
  slot = nullptr;
  if (counted_of(self)) count_live(object_getClass(self), -1);
  if constexpr (!HOLD_BACK_FREED) {
    object_dispose(self);
  } else {
    // Both outlive every static destructor: objects are deallocated until the process ends.
    static auto& lock = *new std::mutex;
    static auto& held = *new std::deque<id>;
    refs_of(self).store(DEALLOCATED_REFS, std::memory_order_relaxed);
    id evicted = nullptr;
    {
      std::lock_guard guard(lock);
      held.push_back(self);
      if (held.size() > HELD_BACK_OBJECTS) {
        evicted = held.front();
        held.pop_front();
      }
    }
    if (evicted != nullptr) object_dispose(evicted);
  }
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
  class_addIvar(root, "sim_weak", sizeof(std::atomic<bool>), 0, "C");
  Class meta = object_getClass(reinterpret_cast<id>(root));
  class_addMethod(meta, sel("alloc"), imp(root_alloc), "@@:");
  class_addMethod(meta, sel("new"), imp(root_new), "@@:");
  class_addMethod(root, sel("init"), imp(root_init), "@@:");
  class_addMethod(root, sel("retain"), imp(root_retain), "@@:");
  class_addMethod(root, sel("release"), imp(root_release), "v@:");
  class_addMethod(root, sel("autorelease"), imp(root_autorelease), "@@:");
  class_addMethod(root, sel("retainCount"), imp(root_retain_count), "Q@:");
  class_addMethod(root, sel("dealloc"), imp(root_dealloc), "v@:");
  class_addMethod(root, sel("respondsToSelector:"), imp(root_responds_to_selector), "C@::");
  class_addMethod(root, sel("isKindOfClass:"), imp(root_is_kind_of_class), "C@:#");
  class_addMethod(root, sel("class"), imp(root_class), "#@:");
  objc_registerClassPair(root);
  return RootLayout{root, ivar_getOffset(class_getInstanceVariable(root, "sim_refs")),
                    ivar_getOffset(class_getInstanceVariable(root, "sim_payload")),
                    ivar_getOffset(class_getInstanceVariable(root, "sim_counted")),
                    ivar_getOffset(class_getInstanceVariable(root, "sim_weak"))};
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

std::atomic<bool>& weakly_referenced(const void* object) {
  auto* bytes = static_cast<char*>(const_cast<void*>(object));
  return *reinterpret_cast<std::atomic<bool>*>(bytes + root_layout().weak_offset);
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
  weakly_referenced(object).store(false, std::memory_order_relaxed);
  count_live(cls, 1);
  return object;
}

PayloadBase*& payload_slot(const void* object) {
  auto* bytes = static_cast<char*>(const_cast<void*>(object));
  return *reinterpret_cast<PayloadBase**>(bytes + root_layout().payload_offset);
}

void* pool_push() {
  auto& stacks = pool_stacks();
  std::lock_guard guard(stacks.lock);
  PoolStack& stack = stacks.by_thread[std::this_thread::get_id()];
  stack.starts.push_back(stack.objects.size());
  return reinterpret_cast<void*>(stack.starts.size());
}

// Pops the pool of `token` and every pool pushed after it, releasing their objects newest
// first; an object released here may autorelease others into the pool being drained.
void pool_pop(void* token) {
  const auto depth = reinterpret_cast<size_t>(token);
  const auto thread = std::this_thread::get_id();
  auto& stacks = pool_stacks();
  std::unique_lock guard(stacks.lock);
  auto it = stacks.by_thread.find(thread);
  if (it == stacks.by_thread.end() || depth == 0 || depth > it->second.starts.size()) {
    guard.unlock();
    fault("objc_autoreleasePoolPop of a pool that is not in place on this thread");
  }
  const size_t start = it->second.starts[depth - 1];
  // Released one at a time outside the lock: a dealloc may autorelease into this pool again.
  while (it->second.objects.size() > start) {
    const void* object = it->second.objects.back();
    it->second.objects.pop_back();
    guard.unlock();
    release(object);
    guard.lock();
    it = stacks.by_thread.find(thread);
  }
  it->second.starts.resize(depth - 1);
  if (it->second.starts.empty()) stacks.by_thread.erase(it);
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

id autorelease(const void* object) {
  if (object == nullptr) return nullptr;
  return send<id>(object, sel("autorelease"));
}

void autorelease_temporary(const char* call) {
  id temporary = make<TemporaryData>(temporary_class());
  if (hand_to_pool(temporary)) return;
  const std::string what = std::string(NO_POOL) + " of a temporary of " + call;
  fault(what.c_str());
}

void weak_store(id* location, const void* object) {
  auto& table = weak_table();
  std::lock_guard guard(table.lock);
  forget_weak_location(table, location);
  *location = static_cast<id>(const_cast<void*>(object));
  if (object == nullptr) return;
  table.locations[object].push_back(location);
  weakly_referenced(object).store(true, std::memory_order_relaxed);
}

id weak_load_retained(id* location) {
  auto& table = weak_table();
  std::lock_guard guard(table.lock);
  id object = *location;
  return object != nullptr && try_retain(object) ? object : nullptr;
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

id uncounted(const void* object) {
  id self = static_cast<id>(const_cast<void*>(object));
  if (counted_of(self)) {
    counted_of(self) = false;
    count_live(object_getClass(self), -1);
  }
  return self;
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

// The runtime's pool entry points (Apple's libobjc exports them; no public header declares them).
extern "C" void* objc_autoreleasePoolPush(void) {
  return macos_sim::detail::pool_push();
}

extern "C" void objc_autoreleasePoolPop(void* token) {
  macos_sim::detail::pool_pop(token);
}
