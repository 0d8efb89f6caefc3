#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "foundation.h"
#include "sim_test.h"

namespace macos_sim {
namespace {

using testing::msg;

// Shared by the tests that use the runtime subclass; each sets it to zero before it creates its
// object.
int g_deallocs = 0;

// The shape of a class an addon registers at run time: an NSObject subclass with an
// instance variable and its own dealloc that ends in the superclass's.
void subclass_dealloc(id self, SEL selector) {
  ++g_deallocs;
  // The superclass is taken from the object's own class, which is right while nothing derives from
  // this class. In a further subclass the lookup would find this same function again.
  objc_super super = {self, class_getSuperclass(object_getClass(self))};
  reinterpret_cast<void (*)(id, SEL)>(
      reinterpret_cast<void (*)()>(objc_msg_lookup_super(&super, selector)))(self, selector);
}

Class runtime_subclass() {
  // A class name can be registered only once in a process, so the static keeps the first result
  // for later callers.
  static Class made = [] {
    Class c = objc_allocateClassPair(objc_getClass("NSObject"), "ObjectTestSubclass", 0);
    // Instance variables can be added only before the class is registered. The alignment is given
    // as a power of two, so 3 means 8 bytes, for 16 unsigned chars.
    class_addIvar(c, "state", 16, 3, "[16C]");
    class_addMethod(c, sel_registerName("dealloc"), imp(subclass_dealloc), "v@:");
    objc_registerClassPair(c);
    return c;
  }();
  return made;
}

// The count goes 1, 2, 1, 0, and dealloc must run at the last step only. At zero the class
// disappears from live_counts altogether, which lets other tests compare whole maps.
TEST(ObjectModel, RuntimeSubclassCountsRetainsAndDeallocsOnce) {
  Class c = runtime_subclass();
  g_deallocs = 0;
  id object = msg(msg(reinterpret_cast<id>(c), "alloc"), "init");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(live_count("ObjectTestSubclass"), 1);
  EXPECT_EQ(retain_count(object), 1);
  EXPECT_EQ(msg(object, "retain"), object);
  EXPECT_EQ(msg<unsigned long>(object, "retainCount"), 2u);
  release(object);
  EXPECT_EQ(g_deallocs, 0);
  EXPECT_EQ(live_counts().at("ObjectTestSubclass"), 1);
  release(object);
  EXPECT_EQ(g_deallocs, 1);
  EXPECT_EQ(live_count("ObjectTestSubclass"), 0);
  EXPECT_FALSE(live_counts().contains("ObjectTestSubclass"));
}

// Goes round alloc and init, so the first reference has to come from the creation of the instance
// itself.
TEST(ObjectModel, InstanceMadeByTheRuntimeStartsAtOneReference) {
  g_deallocs = 0;
  id object = class_createInstance(runtime_subclass(), 0);
  EXPECT_EQ(retain_count(object), 1);
  release(object);
  EXPECT_EQ(g_deallocs, 1);
  EXPECT_EQ(live_count("ObjectTestSubclass"), 0);
}

// Reports its destruction through a counter that the test owns and that must outlive the object.
// With copying deleted, the payload has to be constructed in place, and a stray copy cannot add to
// the count.
struct Tracked {
  explicit Tracked(int* destroyed, int value = 0) : destroyed(destroyed), value(value) {}
  Tracked(const Tracked&) = delete;
  ~Tracked() { ++*destroyed; }
  int* destroyed;
  int value;
};

TEST(ObjectModel, PayloadLivesUntilDealloc) {
  Class c = sim_class<Tracked>("ObjectTestTracked");
  EXPECT_EQ(sim_class<Tracked>("ObjectTestTracked"), c);
  int destroyed = 0;
  id object = make<Tracked>(c, &destroyed, 7);
  EXPECT_EQ(payload<Tracked>(object).value, 7);
  EXPECT_EQ(retain(object), object);
  release(object);
  EXPECT_EQ(destroyed, 0);
  release(object);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(live_count("ObjectTestTracked"), 0);
}

struct Plain {
  int value = 5;
};

// No constructor arguments pass through new, so the 5 shows that allocation ran the payload's
// default member initializer and did not just zero the memory.
TEST(ObjectModel, AllocGivesDefaultPayloadAndNewRunsInit) {
  Class c = sim_class<Plain>("ObjectTestPlain");
  id object = msg(reinterpret_cast<id>(c), "new");
  EXPECT_EQ(payload<Plain>(object).value, 5);
  EXPECT_EQ(live_count("ObjectTestPlain"), 1);
  release(object);
  EXPECT_EQ(live_count("ObjectTestPlain"), 0);
}

TEST(ObjectModel, RootAnswersClassQuestions) {
  Class c = sim_class<Plain>("ObjectTestPlain");
  // The parent is given by name, so it is made first. An instance of the subclass must then count
  // as a kind of both.
  Class sub = sim_class<Plain>("ObjectTestPlainSub", "ObjectTestPlain");
  id object = msg(reinterpret_cast<id>(sub), "new");
  EXPECT_EQ(msg<Class>(object, "class"), sub);
  EXPECT_TRUE(msg<BOOL>(object, "isKindOfClass:", c));
  EXPECT_FALSE(msg<BOOL>(object, "isKindOfClass:", objc_getClass("NSString")));
  EXPECT_TRUE(msg<BOOL>(object, "respondsToSelector:", sel_registerName("retainCount")));
  EXPECT_FALSE(msg<BOOL>(object, "respondsToSelector:", sel_registerName("copy")));
  release(object);
}

// An ordinary object with one reference would be gone after the first release; here two releases
// and a retain leave the count as it was and the payload readable. Immortal objects are left out
// of the live count, so they do not look like leaks.
TEST(ObjectModel, ImmortalObjectIgnoresRetainAndRelease) {
  Class c = sim_class<Plain>("ObjectTestImmortal");
  static id object = immortal(make<Plain>(c));
  EXPECT_EQ(live_count("ObjectTestImmortal"), 0);
  long count = retain_count(object);
  release(object);
  release(object);
  retain(object);
  EXPECT_EQ(retain_count(object), count);
  EXPECT_EQ(payload<Plain>(object).value, 5);
}

// Foundation's shared NSProcessInfo counts its references like any object, and keeps one of its
// own for ever; made on first use, it is not among the live objects a test compares.
TEST(ObjectModel, SharedProcessInfoCountsReferencesOutsideTheLiveCounts) {
  id info = msg(testing::cls("NSProcessInfo"), "processInfo");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(live_count("NSProcessInfo"), 0);
  const long count = retain_count(info);
  EXPECT_GE(count, 1);
  retain(info);
  EXPECT_EQ(retain_count(info), count + 1);
  release(info);
  EXPECT_EQ(retain_count(info), count);
  EXPECT_EQ(msg(testing::cls("NSProcessInfo"), "processInfo"), info);
}

// A framework call's temporary goes with the caller's pool.
TEST(AutoreleasePool, FrameworkTemporaryGoesWithThePool) {
  void* pool = objc_autoreleasePoolPush();
  id info = msg(testing::cls("NSProcessInfo"), "processInfo");
  (void)msg<NSOperatingSystemVersion>(info, "operatingSystemVersion");
  EXPECT_EQ(live_count("MacosSimTemporary"), 1);
  objc_autoreleasePoolPop(pool);
  EXPECT_EQ(live_count("MacosSimTemporary"), 0);
}

TEST(AutoreleasePool, PopReleasesNewestFirstAndNestedPoolsWithTheirOuterOne) {
  Class c = sim_class<Plain>("ObjectTestPooled");
  void* outer = objc_autoreleasePoolPush();
  id first = make<Plain>(c);
  id second = make<Plain>(c);
  EXPECT_EQ(autorelease(first), first);
  void* inner = objc_autoreleasePoolPush();
  // The extra retain gives the inner pool a reference of its own: first goes to 2 here and back to
  // 1 at the pop, while second has only its original reference and dies.
  autorelease(retain(first));
  autorelease(second);
  objc_autoreleasePoolPop(inner);
  EXPECT_EQ(live_count("ObjectTestPooled"), 1);  // `second` went with the inner pool
  EXPECT_EQ(retain_count(first), 1);
  objc_autoreleasePoolPush();  // left unpopped: popping the outer pool drains it too
  autorelease(retain(first));
  objc_autoreleasePoolPop(outer);
  EXPECT_EQ(live_count("ObjectTestPooled"), 0);
}

TEST(WeakReference, ClearedOnceDeallocBeginsAndNeverRetainsADyingObject) {
  Class c = sim_class<Plain>("ObjectTestWeak");
  id object = make<Plain>(c);
  id weak = nullptr;
  weak_store(&weak, object);
  // A load hands back a reference of its own, hence the count of 2 and the release of loaded
  // before the last release of object.
  id loaded = weak_load_retained(&weak);
  EXPECT_EQ(loaded, object);
  EXPECT_EQ(retain_count(object), 2);
  release(loaded);
  release(object);
  EXPECT_EQ(weak, nullptr);
  EXPECT_EQ(weak_load_retained(&weak), nullptr);

  id kept = make<Plain>(c);
  weak_store(&weak, kept);
  weak_store(&weak, nullptr);  // unregistered: its dealloc no longer writes here
  release(kept);
  EXPECT_EQ(live_count("ObjectTestWeak"), 0);
}

#if defined(__SANITIZE_ADDRESS__)
// A constant and not an #if around the tests, so that both expectations compile in either build.
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// The contracts that a caller breaks: each is stopped where a Mac would crash or leak. Under
// AddressSanitizer a deallocated object is freed at once, so the sanitizer stops the extra
// release (the runtime's own code reads the freed object, so it reports the access it sees).
TEST(OwnershipDeathTest, ExtraReleaseAborts) {
  // In this style the child starts the test program afresh and runs this test up to the death
  // statement, which does not depend on the threads the parent has running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Class c = sim_class<Plain>("ObjectTestOverReleased");
  // The object is made inside the statement, so it exists only in the child and the parent has
  // nothing to clean up.
  EXPECT_DEATH(
      {
        id object = make<Plain>(c);
        release(object);
        release(object);
      },
      ADDRESS_SANITIZER ? "ERROR: AddressSanitizer" : "over-release of a ObjectTestOverReleased");
}

TEST(OwnershipDeathTest, AutoreleaseWithoutAPoolAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  id error = make_error(1, "d", "text");
  // The getter returns an autoreleased string, and no pool has been pushed in this test. The
  // parent never runs the getter, so it still owns just the error it releases below.
  EXPECT_DEATH(msg(error, "localizedDescription"),
               "autorelease with no autorelease pool in place .* of a NSString");
  release(error);
}

// A caller that releases the shared NSProcessInfo, which it never retained, takes Foundation's
// own reference: that is an over-release, whatever the sanitizer.
TEST(OwnershipDeathTest, ReleaseOfTheSharedProcessInfoAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(release(msg(testing::cls("NSProcessInfo"), "processInfo")),
               "over-release of a NSProcessInfo");
}

// Framework calls that autorelease a temporary name themselves when no pool is in place.
TEST(OwnershipDeathTest, FrameworkCallWithoutAPoolAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  id info = msg(testing::cls("NSProcessInfo"), "processInfo");
  EXPECT_DEATH((void)msg<NSOperatingSystemVersion>(info, "operatingSystemVersion"),
               "autorelease with no autorelease pool in place .* of a temporary of "
               "-\\[NSProcessInfo operatingSystemVersion\\]");
}

// A getter's result read after its pool is drained, without a retain of one's own, is freed
// memory; AddressSanitizer reports the first read of it.
TEST(OwnershipDeathTest, MissingRetainIsAUseAfterFreeUnderAddressSanitizer) {
  if (!ADDRESS_SANITIZER) GTEST_SKIP() << "needs AddressSanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  id error = make_error(1, "d", "text");
  EXPECT_DEATH(
      {
        void* pool = objc_autoreleasePoolPush();
        id description = msg(error, "localizedDescription");
        objc_autoreleasePoolPop(pool);
        std::fprintf(stderr, "%s\n", string_text(description).c_str());
      },
      "heap-use-after-free");
  release(error);
}

}  // namespace
}  // namespace macos_sim
