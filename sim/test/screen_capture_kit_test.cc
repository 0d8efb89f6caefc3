/*
 * Drives the simulated ScreenCaptureKit with Objective-C messages, as an addon would, and checks
 * what comes back. A test first scripts the machine with the set_ functions, then sends a message
 * whose completion handler runs on another thread, waits until the handler's block is disposed,
 * and reads the outcome from a Seen or from the stream records. The fixture resets the simulation
 * around each test and compares live object counts, so a missed release fails the test that caused
 * it. Death tests cover calls that must end the process.
 */
#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <macos_sim/control.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation.h"
#include "sim_test.h"

namespace macos_sim {
namespace {

using testing::cls;
using testing::msg;
using testing::TestBlock;

// Counts the time it asked to sleep, not the clock, so the real wait can be longer than the limit.
// The predicate is tried once more at the limit itself: 2000 ms means up to 1001 tries and 1000
// sleeps.
template <class Predicate>
bool eventually(Predicate done, int limit_ms = 2000) {
  for (int waited = 0; !done(); waited += 2) {
    if (waited >= limit_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string text(id string) {
  // The characters belong to the string object; returning a std::string copies them, so the result
  // outlives the pool.
  return msg<const char*>(string, "UTF8String");
}

// What a completion handler saw: the arguments it retained and the thread it ran on.
struct Seen {
  std::mutex lock;
  bool called = false;
  id first = nullptr;
  id second = nullptr;
  std::thread::id thread;

  // Runs when the test body ends, before TearDown compares the counts. A handler that got nil or
  // never ran leaves null pointers here.
  ~Seen() {
    release(first);
    release(second);
  }
  void take(id a, id b) {
    std::lock_guard guard(lock);
    // The arguments are guaranteed only for the length of the handler's call, so they are retained
    // for the test to inspect later. One call per Seen is assumed: a second would overwrite these
    // references without releasing them.
    first = retain(a);
    second = retain(b);
    thread = std::this_thread::get_id();
    called = true;
  }
  // For tests in which the handler might still run at any moment; the lock makes the read valid
  // beside take().
  bool was_called() {
    std::lock_guard guard(lock);
    return called;
  }
};

// Each test runs inside an autorelease pool, drained before the live counts are compared.
class ScreenCaptureKit : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    // Taken after reset, so leftovers of an earlier test are not counted in, and before the pool
    // exists.
    baseline_ = live_counts();
    pool_ = objc_autoreleasePoolPush();
  }
  void TearDown() override {
    // The order matters: the pool lets go of autoreleased objects, then reset drops what the
    // simulation still holds, such as handlers that never ran, and only then can the counts equal
    // the baseline.
    objc_autoreleasePoolPop(pool_);
    reset();
    EXPECT_EQ(live_counts(), baseline_);
  }

  // Returns before the handler has run; callers wait on the block. BOOL(NO) fixes the argument's
  // type, because msg deduces it from the argument and the method must be called with exactly the
  // types it declares.
  void fetch(Seen& seen, TestBlock<id, id>& block, BOOL on_screen_only = NO) {
    msg<void>(cls("SCShareableContent"),
              "getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler:",
              BOOL(NO), on_screen_only, block.get());
    (void)seen;
  }

  std::map<std::string, int64_t> baseline_;
  void* pool_ = nullptr;
};

TEST_F(ScreenCaptureKit, ContentFetchFollowsTheScenario) {
  struct Case {
    const char* name;
    ContentFetch mode;
    bool permission;
    bool content;
    bool error;
  };
  // Each row gives the mode, the permission, and whether content and error are expected. "empty"
  // passes nil for both, and a missing permission turns even Deliver into an error.
  const Case cases[] = {
      {"deliver", ContentFetch::Deliver, true, true, false},
      {"error", ContentFetch::Error, true, false, true},
      {"empty", ContentFetch::Empty, true, false, false},
      {"errorWithContent", ContentFetch::ErrorWithContent, true, true, true},
      {"no permission", ContentFetch::Deliver, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_content_fetch(c.mode);
    set_screen_permission(c.permission);
    Seen seen;
    TestBlock<id, id> block([&](id content, id error) { seen.take(content, error); });
    fetch(seen, block);
    // The framework disposes its copy of the block after calling it, so once this count is 1 the
    // handler has finished and the fields of `seen` can be read without the lock.
    ASSERT_TRUE(eventually([&] { return block.disposed() == 1; }));
    EXPECT_TRUE(seen.called);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(seen.first != nullptr, c.content);
    EXPECT_EQ(seen.second != nullptr, c.error);
    if (seen.second != nullptr) {
      EXPECT_EQ(text(msg(seen.second, "domain")), SC_STREAM_ERROR_DOMAIN);
    }
  }
}

TEST_F(ScreenCaptureKit, HandlerThatNeverRunsIsReleasedByReset) {
  set_content_fetch(ContentFetch::Never);
  Seen seen;
  TestBlock<id, id> block([&](id content, id error) { seen.take(content, error); });
  fetch(seen, block);
  // Gives a handler that was scheduled by mistake time to run and be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(seen.was_called());
  EXPECT_EQ(block.disposed(), 0);
  // Called here and not left to TearDown, because the block and the `seen` it refers to are locals
  // that must still exist when the simulation drops its copy.
  reset();
  EXPECT_EQ(block.disposed(), 1);
  EXPECT_FALSE(seen.was_called());
}

TEST_F(ScreenCaptureKit, ContentDescribesTheMachine) {
  // The first display is 2560 pixels wide for a frame of 1280 points at scale 2. The second has a
  // negative width, which must come back as the signed value -4 and not be clamped or wrapped.
  set_displays({{7, 2560, 1440, {{0, 0}, {1280, 720}}, 2.0f}, {3, -4, 900, {}, 1.0f}});
  // A window without a title or application must answer nil for them, not an empty string or
  // object. The half point in 800.5 shows that frames are not rounded to whole numbers.
  set_windows({{42, std::nullopt, {{1, 2}, {800.5, 600}}, true, std::nullopt},
               {43, "Doc", {{0, 0}, {10, 10}}, false, ApplicationSpec{"Ed", "com.ed", 77}}});
  Seen seen;
  TestBlock<id, id> block([&](id content, id error) { seen.take(content, error); });
  fetch(seen, block);
  ASSERT_TRUE(eventually([&] { return block.disposed() == 1; }));
  id content = seen.first;
  ASSERT_NE(content, nullptr);

  id displays = msg(content, "displays");
  ASSERT_EQ(msg<NSUInteger>(displays, "count"), 2u);
  id second = msg(displays, "objectAtIndex:", NSUInteger{1});
  EXPECT_EQ(msg<uint32_t>(second, "displayID"), 3u);
  EXPECT_EQ(msg<NSInteger>(second, "width"), -4);

  id windows = msg(content, "windows");
  ASSERT_EQ(msg<NSUInteger>(windows, "count"), 2u);
  id untitled = msg(windows, "objectAtIndex:", NSUInteger{0});
  EXPECT_EQ(msg(untitled, "title"), nullptr);
  EXPECT_EQ(msg(untitled, "owningApplication"), nullptr);
  EXPECT_EQ(msg<CGRect>(untitled, "frame").size.width, 800.5);
  id off_screen = msg(windows, "objectAtIndex:", NSUInteger{1});
  EXPECT_FALSE(msg<BOOL>(off_screen, "isOnScreen"));
  id app = msg(off_screen, "owningApplication");
  id name = msg(app, "applicationName");
  EXPECT_EQ(text(name), "Ed");
  EXPECT_EQ(msg<int32_t>(app, "processID"), 77);

  // Takes effect on objects that were fetched earlier: the same content, array and application now
  // answer nil. "arrayElement" governs objectAtIndex:.
  set_nil_returns({"displays", "arrayElement", "applicationName"});
  EXPECT_EQ(msg(content, "displays"), nullptr);
  EXPECT_EQ(msg(windows, "objectAtIndex:", NSUInteger{0}), nullptr);
  EXPECT_EQ(msg(app, "applicationName"), nullptr);
}

// Getters answer +0: what they hand out is owned by their receiver (the same object on every
// call) or autoreleased, so nothing of theirs is left once the pool is drained.
TEST_F(ScreenCaptureKit, RepeatedGettersLeaveNothingOnceThePoolIsDrained) {
  set_windows({{5, "Doc", {{0, 0}, {10, 10}}, true, ApplicationSpec{"Ed", "com.ed", 77}}});
  // One fetch in this mode supplies both the content and the error whose getters are exercised
  // below.
  set_content_fetch(ContentFetch::ErrorWithContent);
  Seen seen;
  TestBlock<id, id> block([&](id content, id error) { seen.take(content, error); });
  fetch(seen, block);
  ASSERT_TRUE(eventually([&] { return block.disposed() == 1; }));
  const auto before = live_counts();
  void* pool = objc_autoreleasePoolPush();
  id windows = msg(seen.first, "windows");
  id window = msg(windows, "objectAtIndex:", NSUInteger{0});
  id app = msg(window, "owningApplication");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(msg(seen.first, "windows"), windows);
    EXPECT_EQ(msg(windows, "objectAtIndex:", NSUInteger{0}), window);
    EXPECT_EQ(msg(window, "owningApplication"), app);
    // The count stays at 1 because the getter does not retain for the caller, however often it is
    // asked.
    EXPECT_EQ(retain_count(window), 1);
    EXPECT_EQ(text(msg(window, "title")), "Doc");
    EXPECT_EQ(text(msg(app, "applicationName")), "Ed");
    EXPECT_EQ(text(msg(app, "bundleIdentifier")), "com.ed");
    EXPECT_EQ(text(msg(seen.second, "localizedDescription")),
              "Failed to fetch the shareable content");
    EXPECT_EQ(text(msg(seen.second, "domain")), SC_STREAM_ERROR_DOMAIN);
    id info = msg(cls("NSProcessInfo"), "processInfo");
    EXPECT_EQ(msg(cls("NSProcessInfo"), "processInfo"), info);
    EXPECT_FALSE(text(msg(info, "operatingSystemVersionString")).empty());
  }
  // Six string getters in each of three rounds make 18 new strings: title, application name,
  // bundle identifier, error description, error domain and system version. The contains test is
  // needed because a class with no live objects has no entry in the map.
  EXPECT_EQ(live_count("NSString") - (before.contains("NSString") ? before.at("NSString") : 0), 18);
  objc_autoreleasePoolPop(pool);
  EXPECT_EQ(live_counts(), before);
}

TEST_F(ScreenCaptureKit, OnScreenOnlyFetchLeavesOutHiddenWindows) {
  set_windows({{1, "a", {}, false, std::nullopt}, {2, "b", {}, true, std::nullopt}});
  Seen seen;
  TestBlock<id, id> block([&](id content, id error) { seen.take(content, error); });
  // Window 1 is marked as off screen, so of the two only window 2 may remain.
  fetch(seen, block, YES);
  ASSERT_TRUE(eventually([&] { return block.disposed() == 1; }));
  id windows = msg(seen.first, "windows");
  ASSERT_EQ(msg<NSUInteger>(windows, "count"), 1u);
  id window = msg(windows, "objectAtIndex:", NSUInteger{0});
  EXPECT_EQ(msg<uint32_t>(window, "windowID"), 2u);
}

TEST_F(ScreenCaptureKit, MainDisplayIsTheFirstDisplay) {
  struct Case {
    const char* name;
    std::vector<DisplaySpec> displays;
    CGDirectDisplayID main;
  };
  const Case cases[] = {
      {"two displays", {{7, 2560, 1440, {}, 2.0f}, {3, 1920, 1080, {}, 1.0f}}, 7},
      {"no display", {}, 0},
  };
  EXPECT_EQ(CGMainDisplayID(), 1u);  // the default scenario's one display
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_displays(c.displays);
    EXPECT_EQ(CGMainDisplayID(), c.main);
  }
}

// The preflight exists from macOS 11.0 on. Before that a Mac crashes in the call, which the death
// test's child shows by ending with the symbol's name.
TEST_F(ScreenCaptureKit, PermissionPreflightNeedsMacos11) {
  set_screen_permission(false);
  set_os_version(11, 0, 0);
  EXPECT_FALSE(CGPreflightScreenCaptureAccess());
  set_screen_permission(true);
  EXPECT_TRUE(CGPreflightScreenCaptureAccess());
  set_os_version(10, 15, 7);
  // In this style the child starts the test binary afresh and runs this test again up to the death
  // statement, so the scenario calls above take effect there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)CGPreflightScreenCaptureAccess(),
               "macos_sim: CGPreflightScreenCaptureAccess called on macOS 10\\.15\\.7, whose "
               "CoreGraphics lacks it");
}

// A window filter needs the process's window-server connection, which only a CoreGraphics
// display call opens. The death test's child runs this test in a new process, which has made no
// display call before the filter.
TEST_F(ScreenCaptureKit, WindowFilterBeforeAnyDisplayCallAborts) {
  set_windows({{42, "Doc", {{0, 0}, {800, 600}}, true, std::nullopt}});
  Seen seen;
  TestBlock<id, id> block([&](id content, id error) { seen.take(content, error); });
  fetch(seen, block);
  ASSERT_TRUE(eventually([&] { return block.disposed() == 1; }));
  id window = msg(msg(seen.first, "windows"), "objectAtIndex:", NSUInteger{0});
  // Gives the caller a +1 filter. In the death test only the child runs it, so the parent has just
  // the later filter to release.
  auto build_filter = [window] {
    return msg(msg(cls("SCContentFilter"), "alloc"), "initWithDesktopIndependentWindow:", window);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(build_filter(), "Assertion failed: \\(did_initialize\\), function CGS_REQUIRE_INIT");

  (void)CGMainDisplayID();
  // The connection outlives reset(), as it outlives anything but the process.
  reset();
  id filter = build_filter();
  ASSERT_NE(filter, nullptr);
  release(filter);
}

// The delegate and output of a stream, as an addon registers it.
struct DelegateLog {
  std::mutex lock;
  std::vector<std::string> events;
  std::thread::id thread;
};
// A method implementation is a plain function and cannot capture, so it finds its log here. A test
// sets this before the stream can fail and clears it before its local log goes away.
DelegateLog* g_log = nullptr;

void delegate_did_stop(id, SEL, id, id error) {
  std::lock_guard guard(g_log->lock);
  // The thread the stream calls its delegate on brings an autorelease pool of its own.
  id description = msg(error, "localizedDescription");
  // An error with code -3821 and text "disk full" is logged as "stop -3821 disk full".
  g_log->events.push_back("stop " + std::to_string(msg<NSInteger>(error, "code")) + " " +
                          text(description));
  g_log->thread = std::this_thread::get_id();
}

Class delegate_class() {
  // Class names are global to the process and can be registered once, so the static keeps the
  // class for later tests.
  static Class made = [] {
    Class c = objc_allocateClassPair(objc_getClass("NSObject"), "SckTestDelegate", 0);
    // The encoding reads: returns void, takes self and the selector, then two objects, the stream
    // and the error. Objects of this class also serve as outputs without a sample method, since
    // deliveries in these tests go to a callback that is handed the output.
    class_addMethod(c, sel_registerName("stream:didStopWithError:"), imp(delegate_did_stop),
                    "v@:@@");
    objc_registerClassPair(c);
    return c;
  }();
  return made;
}

id display_filter(uint32_t display_id) {
  // Made directly from a spec, so a test can have a filter without fetching content first.
  id display = make<DisplaySpec>(objc_getClass("SCDisplay"),
                                 DisplaySpec{display_id, 640, 480, {{0, 0}, {640, 480}}, 2.0f});
  id empty = msg(cls("NSArray"), "new");
  id filter = msg(msg(cls("SCContentFilter"), "alloc"),
                  "initWithDisplay:excludingWindows:", display, empty);
  // The filter holds what it needs of both, so the caller has only the returned +1 reference to
  // release.
  release(empty);
  release(display);
  return filter;
}

// A stream as an addon makes one (+1); the delegate is optional.
id new_stream(id filter, id config, id delegate = nullptr) {
  return msg(msg(cls("SCStream"), "alloc"), "initWithFilter:configuration:delegate:", filter,
             config, delegate);
}

TEST_F(ScreenCaptureKit, ConfigurationRecordsMessagesAndHidesOptionalSelectors) {
  // Overrides must be in place before the questions below; selectors that are not named, such as
  // setStreamName:, stay available.
  set_optional_selectors({{"setSourceRect:", false}, {"pointPixelScale", false}});
  id config = msg(cls("SCStreamConfiguration"), "new");
  auto responds = [](id object, const char* selector) {
    return msg<BOOL>(object, "respondsToSelector:", sel_registerName(selector)) != NO;
  };
  EXPECT_FALSE(responds(config, "setSourceRect:"));
  EXPECT_TRUE(responds(config, "setStreamName:"));
  EXPECT_TRUE(responds(config, "setWidth:"));

  msg<void>(config, "setWidth:", size_t{1280});
  msg<void>(config, "setShowsCursor:", BOOL(YES));
  msg<void>(config, "setMinimumFrameInterval:", CMTime{9, 300, 1, 0});
  id name = make_string("capture");
  msg<void>(config, "setStreamName:", name);
  // The name is released before the stream exists, yet "capture" must still be in its record.
  release(name);
  // colorSpaceName is an assign property: the string must outlive the stream's creation.
  CFStringRef space = CFStringCreateWithCString(nullptr, "a colour space", kCFStringEncodingUTF8);
  msg<void>(config, "setColorSpaceName:", space);
  msg<void>(config, "setSampleRate:", NSInteger{48000});
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A hidden selector must not only be denied by respondsToSelector: but also end the process when
  // it is sent anyway.
  EXPECT_DEATH(msg<void>(config, "setSourceRect:", CGRect{{0, 0}, {10, 10}}),
               "unrecognized selector");

  id filter = display_filter(9);
  EXPECT_FALSE(responds(filter, "pointPixelScale"));
  EXPECT_TRUE(responds(filter, "contentRect"));
  EXPECT_EQ(msg<CGRect>(filter, "contentRect").size.width, 640);

  id stream = new_stream(filter, config);
  // From here on the recorded colour space name has to stand on its own, as the test gives up its
  // string before reading the record.
  CFRelease(space);
  release(filter);
  release(config);
  auto listed = streams();
  ASSERT_EQ(listed.size(), 1u);
  const StreamInfo& info = listed[0];
  EXPECT_EQ(info.source_kind, "display");
  EXPECT_EQ(info.source_id, 9u);
  EXPECT_EQ(info.state, StreamState::Created);
  EXPECT_TRUE(info.alive);
  // There are six entries for the six setters sent here; setSourceRect: was sent only in the death
  // test's child. They are kept in the order of sending, and each value is stored by kind, so a
  // size_t comes back as int64_t and a string object as std::string.
  ASSERT_EQ(info.config.size(), 6u);
  const char* order[] = {"setWidth:",      "setShowsCursor:",    "setMinimumFrameInterval:",
                         "setStreamName:", "setColorSpaceName:", "setSampleRate:"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(info.config[i].selector, order[i]);
  EXPECT_EQ(std::get<int64_t>(info.config[0].value), 1280);
  EXPECT_EQ(std::get<bool>(info.config[1].value), true);
  EXPECT_EQ(std::get<CMTime>(info.config[2].value).timescale, 300);
  EXPECT_EQ(std::get<std::string>(info.config[3].value), "capture");
  EXPECT_EQ(std::get<std::string>(info.config[4].value), "a colour space");

  release(stream);
  // The record outlives the stream and is merely marked as no longer alive.
  EXPECT_FALSE(streams()[0].alive);
}

TEST_F(ScreenCaptureKit, OsVersionDecidesWhichOptionalSelectorsExist) {
  auto responds = [](id object, const char* selector) {
    return msg<BOOL>(object, "respondsToSelector:", sel_registerName(selector)) != NO;
  };
  // The major version from which a selector is offered; on_filter says whether to ask a content
  // filter or a stream configuration.
  struct Introduced {
    const char* selector;
    bool on_filter;
    NSInteger major;
  };
  const Introduced selectors[] = {
      {"setSourceRect:", false, 12},
      {"setScalesToFit:", false, 12},
      {"setColorSpaceName:", false, 12},
      {"setCapturesAudio:", false, 13},
      {"setSampleRate:", false, 13},
      {"setChannelCount:", false, 13},
      {"setExcludesCurrentProcessAudio:", false, 13},
      {"setStreamName:", false, 14},
      {"contentRect", true, 14},
      {"pointPixelScale", true, 14},
      {"setCaptureDynamicRange:", false, 15},
  };
  struct Machine {
    NSInteger major, minor, patch;
  };
  // Only the major version counts: setCapturesAudio: is absent on 12.6.3 and present on 13.0.0,
  // whatever the minor version.
  const Machine machines[] = {{12, 3, 0}, {12, 6, 3}, {13, 0, 0},
                              {13, 5, 0}, {14, 5, 0}, {15, 0, 0}};
  // Makes a new object for each question and releases it; both ways of making one give a +1
  // reference.
  auto offered = [&](const Introduced& s) {
    id object = s.on_filter ? display_filter(1) : msg(cls("SCStreamConfiguration"), "new");
    const bool answer = responds(object, s.selector);
    release(object);
    return answer;
  };
  for (const Machine& m : machines) {
    set_os_version(m.major, m.minor, m.patch);
    for (const Introduced& s : selectors) {
      EXPECT_EQ(offered(s), m.major >= s.major)
          << s.selector << " on " << m.major << "." << m.minor << "." << m.patch;
    }
  }

  // A later override models an odd runtime; the version does not undo it until set again.
  set_os_version(13, 5, 0);
  // On 13.5 this adds one selector that belongs to 14 and removes one that belongs to 13. Their
  // neighbours pointPixelScale and setSampleRate: must still follow the version. The 0 in the
  // questions below is a filler, as offered() does not read the major version.
  set_optional_selectors({{"contentRect", true}, {"setCapturesAudio:", false}});
  EXPECT_TRUE(offered({"contentRect", true, 0}));
  EXPECT_FALSE(offered({"pointPixelScale", true, 0}));
  EXPECT_FALSE(offered({"setCapturesAudio:", false, 0}));
  EXPECT_TRUE(offered({"setSampleRate:", false, 0}));

  // The default machine offers every selector.
  reset();
  for (const Introduced& s : selectors) EXPECT_TRUE(offered(s)) << s.selector;
}

TEST_F(ScreenCaptureKit, AudioOutputIsRefusedBeforeMacos13) {
  id filter = display_filter(1);
  id config = msg(cls("SCStreamConfiguration"), "new");
  id delegate = msg(msg(reinterpret_cast<id>(delegate_class()), "alloc"), "init");
  SEL add = sel_registerName("addStreamOutput:type:sampleHandlerQueue:error:");
  struct Case {
    NSInteger major, minor;
    bool audio_added;
  };
  for (const Case c : {Case{12, 6, false}, Case{13, 0, true}}) {
    set_os_version(c.major, c.minor, 0);
    id stream = new_stream(filter, config, delegate);
    id error = nullptr;
    // Type 0 is screen output and works on both versions; type 1 is audio and depends on the
    // version. The delegate object doubles as the output.
    EXPECT_TRUE(send<BOOL>(stream, add, delegate, NSInteger{0}, nullptr, &error));
    EXPECT_EQ(send<BOOL>(stream, add, delegate, NSInteger{1}, nullptr, &error) != NO, c.audio_added)
        << c.major << "." << c.minor;
    if (!c.audio_added) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(text(msg(error, "domain")), SC_STREAM_ERROR_DOMAIN);
      EXPECT_EQ(msg<NSInteger>(error, "code"), -3812);
    }
    release(stream);
  }
  for (id object : {filter, config, delegate}) release(object);
}

TEST_F(ScreenCaptureKit, StreamOutputsStartStopAndFailure) {
  DelegateLog log;
  g_log = &log;
  // Start succeeds, stop never calls its handler, and adding an output of type 1 is refused.
  set_stream_behaviour({HandlerOutcome::Succeed, HandlerOutcome::Never, {1}});
  id filter = display_filter(1);
  id config = msg(cls("SCStreamConfiguration"), "new");
  id delegate = msg(msg(reinterpret_cast<id>(delegate_class()), "alloc"), "init");
  id stream = new_stream(filter, config, delegate);
  dispatch_queue_t queue = dispatch_queue_create(
      "com.example.scstream.screen-1",
      dispatch_queue_attr_make_with_qos_class(nullptr, QOS_CLASS_USER_INTERACTIVE, 0));

  id error = nullptr;
  SEL add = sel_registerName("addStreamOutput:type:sampleHandlerQueue:error:");
  EXPECT_TRUE(send<BOOL>(stream, add, delegate, NSInteger{0}, queue, &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_FALSE(send<BOOL>(stream, add, delegate, NSInteger{1}, queue, &error));
  ASSERT_NE(error, nullptr);  // autoreleased: the caller does not release it
  EXPECT_EQ(text(msg(error, "domain")), SC_STREAM_ERROR_DOMAIN);

  int64_t stream_id = streams()[0].id;
  EXPECT_FALSE(post_to_stream_output(stream_id, 0, [](id, id) {}).has_value());  // not running

  Seen started;
  TestBlock<id> start([&](id e) { started.take(e, nullptr); });
  msg<void>(stream, "startCaptureWithCompletionHandler:", start.get());
  // Waiting for disposal also ensures that the start has taken effect before the state is read; a
  // nil error means success.
  ASSERT_TRUE(eventually([&] { return start.disposed() == 1; }));
  EXPECT_EQ(started.first, nullptr);
  auto info = *stream_info(stream_id);
  EXPECT_EQ(info.state, StreamState::Running);
  // The refused type 1 must leave no trace, and the post to type 1 below finds no output for the
  // same reason.
  EXPECT_EQ(info.outputs, std::vector<NSInteger>{0});
  ASSERT_TRUE(info.queue.has_value());
  EXPECT_EQ(info.queue->label, "com.example.scstream.screen-1");
  EXPECT_EQ(info.queue->qos, QOS_CLASS_USER_INTERACTIVE);

  std::thread::id delivered_on;
  id delivered_to = nullptr;
  // The callback runs on another thread and writes to locals by reference, so they may be read
  // only after wait_stream_output_drained returns.
  ASSERT_TRUE(post_to_stream_output(stream_id, 0, [&](id, id output) {
                delivered_on = std::this_thread::get_id();
                delivered_to = output;
              }).has_value());
  EXPECT_FALSE(post_to_stream_output(stream_id, 1, [](id, id) {}).has_value());
  wait_stream_output_drained(stream_id, 0);
  EXPECT_EQ(delivered_to, delegate);
  EXPECT_NE(delivered_on, std::this_thread::get_id());

  std::atomic<bool> failed = false;
  // The last argument is called once the delegate has been told, so when `failed` is set the log
  // is complete and can be read without its lock.
  ASSERT_TRUE(fail_stream(stream_id, {-3821, "d", "disk full"}, [&] { failed = true; }));
  ASSERT_TRUE(eventually([&] { return failed.load(); }));
  EXPECT_EQ(log.events, std::vector<std::string>{"stop -3821 disk full"});
  EXPECT_NE(log.thread, std::this_thread::get_id());
  EXPECT_EQ(stream_info(stream_id)->state, StreamState::Failed);

  Seen stopped;
  TestBlock<id> stop([&](id e) { stopped.take(e, nullptr); });
  msg<void>(stream, "stopCaptureWithCompletionHandler:", stop.get());
  // A stop is accepted on a stream that has already failed. As its handler never comes, the state
  // remains at Stopping.
  EXPECT_EQ(stream_info(stream_id)->state, StreamState::Stopping);

  // The stream holds its filter, configuration and queue until it goes; its delegate, here
  // also its output, it holds weakly.
  for (id object : {filter, config, delegate}) release(object);
  dispatch_release(queue);
  EXPECT_EQ(live_count("SckTestDelegate"), 0);
  EXPECT_EQ(live_count("SCStreamConfiguration"), 1);
  EXPECT_EQ(live_count("OS_dispatch_queue"), 1);
  release(stream);
  EXPECT_EQ(live_count("SCStreamConfiguration"), 0);
  // Polled, because the queue's last reference may be dropped on another thread a little after the
  // stream is gone.
  EXPECT_TRUE(eventually([] { return live_count("OS_dispatch_queue") == 0; }));
  // The held stop handler is disposed without being called. This has to happen while `stop` and
  // `stopped` are still in scope.
  reset();
  EXPECT_EQ(stop.disposed(), 1);
  EXPECT_FALSE(stopped.was_called());
  g_log = nullptr;
}

TEST_F(ScreenCaptureKit, StartAndStopFailures) {
  set_stream_behaviour({HandlerOutcome::Fail, HandlerOutcome::Fail, {}});
  id filter = display_filter(1);
  id config = msg(cls("SCStreamConfiguration"), "new");
  id stream = new_stream(filter, config);
  // The stop is sent to a stream whose start has just failed, and it must deliver an error of its
  // own; the state is Failed after either call.
  for (const char* selector :
       {"startCaptureWithCompletionHandler:", "stopCaptureWithCompletionHandler:"}) {
    SCOPED_TRACE(selector);
    Seen seen;
    TestBlock<id> block([&](id e) { seen.take(e, nullptr); });
    msg<void>(stream, selector, block.get());
    ASSERT_TRUE(eventually([&] { return block.disposed() == 1; }));
    ASSERT_NE(seen.first, nullptr);
    EXPECT_EQ(streams()[0].state, StreamState::Failed);
  }
  for (id object : {stream, filter, config}) release(object);
}

// ScreenCaptureKit holds a stream's delegate weakly: it does not keep the delegate alive, and a
// delegate that is gone is no longer called.
TEST_F(ScreenCaptureKit, StreamHoldsItsDelegateWeakly) {
  DelegateLog log;
  g_log = &log;
  id filter = display_filter(1);
  id config = msg(cls("SCStreamConfiguration"), "new");
  id delegate = msg(msg(reinterpret_cast<id>(delegate_class()), "alloc"), "init");
  id stream = new_stream(filter, config, delegate);
  EXPECT_EQ(retain_count(delegate), 1);
  release(delegate);
  EXPECT_EQ(live_count("SckTestDelegate"), 0);

  std::atomic<bool> failed = false;
  // The failure goes through and its callback runs even with no delegate left, which is what lets
  // the test know when to check that the log is empty.
  ASSERT_TRUE(fail_stream(streams()[0].id, {-3821, "d", "gone"}, [&] { failed = true; }));
  ASSERT_TRUE(eventually([&] { return failed.load(); }));
  EXPECT_TRUE(log.events.empty());
  for (id object : {stream, filter, config}) release(object);
  g_log = nullptr;
}

// Outputs are held as the delegate is: the stream does not keep them alive, and a delivery
// finds an output that has gone as nil, so nothing is handed to it.
TEST_F(ScreenCaptureKit, StreamHoldsItsOutputsWeakly) {
  id filter = display_filter(1);
  id config = msg(cls("SCStreamConfiguration"), "new");
  id output = msg(msg(reinterpret_cast<id>(delegate_class()), "alloc"), "init");
  id stream = new_stream(filter, config);
  id error = nullptr;
  // The cast gives msg the queue type to deduce; a bare nullptr would be passed as std::nullptr_t.
  ASSERT_TRUE(msg<BOOL>(stream, "addStreamOutput:type:sampleHandlerQueue:error:", output,
                        NSInteger{0}, static_cast<dispatch_queue_t>(nullptr), &error));
  EXPECT_EQ(retain_count(output), 1);
  TestBlock<id> start([](id) {});
  msg<void>(stream, "startCaptureWithCompletionHandler:", start.get());
  ASSERT_TRUE(eventually([&] { return start.disposed() == 1; }));
  const int64_t stream_id = streams()[0].id;

  auto deliver = [&] {
    id seen = stream;  // anything but the output or nil
    EXPECT_TRUE(post_to_stream_output(stream_id, 0, [&](id, id to) { seen = to; }).has_value());
    wait_stream_output_drained(stream_id, 0);
    return seen;
  };
  EXPECT_EQ(deliver(), output);
  release(output);
  EXPECT_EQ(live_count("SckTestDelegate"), 0);
  // The delivery still takes place and its callback still runs, but with nil in place of the
  // output.
  EXPECT_EQ(deliver(), nullptr);
  // The record lists the types that were added, so type 0 stays although its object is gone.
  EXPECT_EQ(stream_info(stream_id)->outputs, std::vector<NSInteger>{0});
  for (id object : {stream, filter, config}) release(object);
}

// ScreenCaptureKit's stop leaves a temporary in the caller's pool at the call: a caller on a
// thread without one is reported there.
TEST(ScreenCaptureKitDeathTest, StopWithoutAPoolAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This test stays outside the fixture because the fixture's pool would take the temporary and
  // nothing would abort, so it has to reset the simulation itself, here and at the end.
  reset();
  id filter = display_filter(1);
  id config = msg(cls("SCStreamConfiguration"), "new");
  id stream = new_stream(filter, config);
  TestBlock<id> stop([](id) {});
  EXPECT_DEATH(msg<void>(stream, "stopCaptureWithCompletionHandler:", stop.get()),
               "autorelease with no autorelease pool in place .* of a temporary of "
               "-\\[SCStream stopCaptureWithCompletionHandler:\\]");
  {
    // With a pool in place the same call succeeds, and its temporary is gone as soon as this scope
    // closes.
    testing::ScopedPool pool;
    msg<void>(stream, "stopCaptureWithCompletionHandler:", stop.get());
  }
  EXPECT_EQ(live_count("MacosSimTemporary"), 0);
  ASSERT_TRUE(eventually([&] { return stop.disposed() == 1; }));
  for (id object : {stream, filter, config}) release(object);
  reset();
}

// A block literal built by hand, without copy and dispose helpers, over a descriptor of type D.
template <class D>
struct BareBlock {
  // The fields follow the memory layout that the blocks runtime expects of a literal, so their
  // order and types must not change. No captured values follow the descriptor.
  void* isa;
  int flags;
  int reserved;
  void (*invoke)(BareBlock*, id);
  const D* descriptor;
};

// Starting a stream with `handler` ends the process with `message`.
void expect_start_refused(const void* handler, const char* message) {
  id filter = display_filter(1);
  id config = msg(cls("SCStreamConfiguration"), "new");
  id stream = new_stream(filter, config);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the child sends the message, so the parent's stream is never started and the objects can
  // be released as usual.
  EXPECT_DEATH(msg<void>(stream, "startCaptureWithCompletionHandler:", handler), message);
  for (id object : {stream, filter, config}) release(object);
}

// A completion handler must carry its type signature, as the compiler's blocks do.
TEST_F(ScreenCaptureKit, HandlerWithoutATypeSignatureIsRefused) {
  struct Descriptor {
    unsigned long reserved;
    unsigned long size;
  };
  using Block = BareBlock<Descriptor>;
  // With flags of 0 the descriptor consists of just these two words, and nothing announces a
  // signature.
  static constexpr Descriptor DESCRIPTOR = {0, sizeof(Block)};
  Block bare{_NSConcreteStackBlock, 0, 0, [](Block*, id) {}, &DESCRIPTOR};
  expect_start_refused(
      &bare, "no type signature \\(BLOCK_HAS_SIGNATURE and type signature v@\\?@ expected\\)");
}

// The blocks runtime reads the word after the signature too; the compiler leaves it null unless
// the block has an extended layout. A descriptor that ends at its signature has whatever
// follows it there: here a pointer to text.
TEST_F(ScreenCaptureKit, HandlerWithALayoutWordThatIsNotNullIsRefused) {
  struct Descriptor {
    unsigned long reserved;
    unsigned long size;
    const char* signature;
    const char* layout;
  };
  using Block = BareBlock<Descriptor>;
  // The signature comes straight after the size because the literal has no copy and dispose
  // helpers, whose pointers would otherwise stand between them. It reads: returns void, 16 bytes
  // of arguments, the block at offset 0 and an object at 8. The same text then fills the layout
  // word.
  static constexpr Descriptor DESCRIPTOR = {0, sizeof(Block), "v16@?0@8", "v16@?0@8"};
  // Bit 30 is BLOCK_HAS_SIGNATURE. With it set and the signature well formed, the layout word is
  // what remains to be refused.
  Block literal{_NSConcreteStackBlock, 1 << 30, 0, [](Block*, id) {}, &DESCRIPTOR};
  expect_start_refused(&literal, "completion handler block has a layout word that is not null");
}

}  // namespace
}  // namespace macos_sim
