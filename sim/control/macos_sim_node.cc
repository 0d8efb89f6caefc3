// macos_sim.node: the simulated machine's control panel for JavaScript tests and examples.
#include <napi.h>
#include <objc/runtime.h>

#include <macos_sim/control.h>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>

#if __has_include("media.h")
#include "media.h"
// Set when media.h is found on the include path. init tests it before calling register_media, so
// the module also builds without that header.
#define MACOS_SIM_HAS_MEDIA 1
#endif

namespace {

using namespace macos_sim;

// Being noreturn, it lets the readers below cast a value straight after the check without a return
// path for the wrong type.
[[noreturn]] void throw_type(Napi::Env env, const std::string& message) {
  throw Napi::TypeError::New(env, message);
}

// Undefined and null count as left out, so {title: undefined} and {title: null} are read like {}.
// Has alone would report both as present.
bool present(const Napi::Object& object, const char* key) {
  if (!object.Has(key)) return false;
  Napi::Value value = object.Get(key);
  return !value.IsUndefined() && !value.IsNull();
}

// Nothing is coerced: the string "5" is refused. A missing property arrives here as undefined and
// fails with the same message, which is how required fields are enforced. NaN and the infinities
// are numbers and pass.
double number_of(Napi::Env env, Napi::Value value, const std::string& what) {
  if (!value.IsNumber()) throw_type(env, what + " must be a number");
  return value.As<Napi::Number>().DoubleValue();
}

// Both bounds are inclusive. With bounds 0 and 10, the value 10 passes while 10.5, 11 and NaN
// raise a RangeError; a value that is not a number raises a TypeError from number_of first.
int64_t integer_of(Napi::Env env, Napi::Value value, const std::string& what, double low,
                   double high) {
  double number = number_of(env, value, what);
  if (!std::isfinite(number) || std::trunc(number) != number || number < low || number > high) {
    throw Napi::RangeError::New(env, what + " must be an integer from " + std::to_string(low) +
                                         " to " + std::to_string(high));
  }
  // The checks above must come first, because converting a double that int64_t cannot hold is
  // undefined behaviour.
  return static_cast<int64_t>(number);
}

bool bool_of(Napi::Env env, Napi::Value value, const std::string& what) {
  if (!value.IsBoolean()) throw_type(env, what + " must be a boolean");
  return value.As<Napi::Boolean>().Value();
}

std::string string_of(Napi::Env env, Napi::Value value, const std::string& what) {
  if (!value.IsString()) throw_type(env, what + " must be a string");
  return value.As<Napi::String>().Utf8Value();
}

// An array is also an object in JavaScript, so it is refused separately. Otherwise a list passed
// by mistake would be reported later as an object with missing fields.
Napi::Object object_of(Napi::Env env, Napi::Value value, const std::string& what) {
  if (!value.IsObject() || value.IsArray()) throw_type(env, what + " must be an object");
  return value.As<Napi::Object>();
}

Napi::Array array_of(Napi::Env env, Napi::Value value, const std::string& what) {
  if (!value.IsArray()) throw_type(env, what + " must be an array");
  return value.As<Napi::Array>();
}

// The limits are kept as doubles because integer_of compares before it converts. A double holds
// each of these 32-bit limits exactly, so the comparison does not round.
constexpr double I32_MIN = std::numeric_limits<int32_t>::min();
constexpr double I32_MAX = std::numeric_limits<int32_t>::max();
constexpr double U32_MAX = std::numeric_limits<uint32_t>::max();
// This is 2^53 - 1. Up to this size, positive or negative, a double represents each integer
// exactly, so a JavaScript number arrives as the integer the script wrote.
constexpr double SAFE_MAX = 9007199254740991.0;

// All four fields are required. Their values are not bounded here, so negative origins and sizes
// pass through unchanged.
CGRect rect_of(Napi::Env env, Napi::Value value, const std::string& what) {
  Napi::Object rect = object_of(env, value, what);
  return {{number_of(env, rect.Get("x"), what + ".x"), number_of(env, rect.Get("y"), what + ".y")},
          {number_of(env, rect.Get("width"), what + ".width"),
           number_of(env, rect.Get("height"), what + ".height")}};
}

Napi::Object rect_to_js(Napi::Env env, const CGRect& rect) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("x", rect.origin.x);
  object.Set("y", rect.origin.y);
  object.Set("width", rect.size.width);
  object.Set("height", rect.size.height);
  return object;
}

// A filter for a source answers the given content rectangle and scale, or by default the
// source's own size at a scale of 1.
void read_filter_answers(Napi::Env env, const Napi::Object& spec, const std::string& what,
                         CGRect& rect, float& scale) {
  // The rectangle is left untouched when the key is absent, so the caller must store its default
  // in it before the call. The scale needs no such preparation, as it is written in both cases.
  if (present(spec, "contentRect"))
    rect = rect_of(env, spec.Get("contentRect"), what + ".contentRect");
  scale = present(spec, "pointPixelScale")
              ? static_cast<float>(
                    number_of(env, spec.Get("pointPixelScale"), what + ".pointPixelScale"))
              : 1.0f;
}

Napi::Value reset_js(const Napi::CallbackInfo& info) {
  reset();
  return info.Env().Undefined();
}

// The three numbers are required and may be negative. The sentence is optional: undefined, null or
// a missing fourth argument passes an empty optional on to set_os_version.
Napi::Value set_os_version_js(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  NSInteger major = integer_of(env, info[0], "major", -SAFE_MAX, SAFE_MAX);
  NSInteger minor = integer_of(env, info[1], "minor", -SAFE_MAX, SAFE_MAX);
  NSInteger patch = integer_of(env, info[2], "patch", -SAFE_MAX, SAFE_MAX);
  std::optional<std::string> sentence;
  if (!info[3].IsUndefined() && !info[3].IsNull()) sentence = string_of(env, info[3], "sentence");
  set_os_version(major, minor, patch, std::move(sentence));
  return env.Undefined();
}

Napi::Value set_screen_permission_js(const Napi::CallbackInfo& info) {
  set_screen_permission(bool_of(info.Env(), info[0], "granted"));
  return info.Env().Undefined();
}

// The whole list is read before set_displays is called, so a bad entry throws and leaves the
// earlier displays in place. An empty array is accepted and passes an empty list.
Napi::Value set_displays_js(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array list = array_of(env, info[0], "displays");
  std::vector<DisplaySpec> displays;
  for (uint32_t i = 0; i < list.Length(); ++i) {
    // The index goes into each error, so a second display without an id reports "displays[1].id
    // must be a number".
    std::string what = "displays[" + std::to_string(i) + "]";
    Napi::Object spec = object_of(env, list.Get(i), what);
    DisplaySpec display;
    display.id = static_cast<uint32_t>(integer_of(env, spec.Get("id"), what + ".id", 0, U32_MAX));
    display.width = integer_of(env, spec.Get("width"), what + ".width", -SAFE_MAX, SAFE_MAX);
    display.height = integer_of(env, spec.Get("height"), what + ".height", -SAFE_MAX, SAFE_MAX);
    // The default has to be in place before read_filter_answers runs. A display of 1920 by 1080
    // without contentRect keeps {0, 0, 1920, 1080}.
    display.content_rect = {
        {0, 0}, {static_cast<double>(display.width), static_cast<double>(display.height)}};
    read_filter_answers(env, spec, what, display.content_rect, display.point_pixel_scale);
    displays.push_back(display);
  }
  set_displays(std::move(displays));
  return env.Undefined();
}

// Works like set_displays_js: entries are checked one by one and handed over together, so a throw
// midway changes nothing. Here id, frame and onScreen are required, while title and app may be
// left out or null.
Napi::Value set_windows_js(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array list = array_of(env, info[0], "windows");
  std::vector<WindowSpec> windows;
  for (uint32_t i = 0; i < list.Length(); ++i) {
    std::string what = "windows[" + std::to_string(i) + "]";
    Napi::Object spec = object_of(env, list.Get(i), what);
    WindowSpec window;
    window.id = static_cast<uint32_t>(integer_of(env, spec.Get("id"), what + ".id", 0, U32_MAX));
    if (present(spec, "title")) window.title = string_of(env, spec.Get("title"), what + ".title");
    window.frame = rect_of(env, spec.Get("frame"), what + ".frame");
    window.on_screen = bool_of(env, spec.Get("onScreen"), what + ".onScreen");
    // An app is given whole or not at all: once present, it must have a name, a bundleId and a pid
    // that fits in 32 signed bits.
    if (present(spec, "app")) {
      Napi::Object app = object_of(env, spec.Get("app"), what + ".app");
      window.app = ApplicationSpec{string_of(env, app.Get("name"), what + ".app.name"),
                                   string_of(env, app.Get("bundleId"), what + ".app.bundleId"),
                                   static_cast<int32_t>(integer_of(
                                       env, app.Get("pid"), what + ".app.pid", I32_MIN, I32_MAX))};
    }
    // Only the size is taken from the frame; the origin restarts at zero. A window framed at (100,
    // 50) with size 800 by 600 gets {0, 0, 800, 600} unless contentRect says otherwise.
    window.content_rect = {{0, 0}, window.frame.size};
    read_filter_answers(env, spec, what, window.content_rect, window.point_pixel_scale);
    windows.push_back(std::move(window));
  }
  set_windows(std::move(windows));
  return env.Undefined();
}

Napi::Value set_content_fetch_js(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  static const std::map<std::string, ContentFetch> MODES = {
      {"deliver", ContentFetch::Deliver},
      {"error", ContentFetch::Error},
      {"empty", ContentFetch::Empty},
      {"errorWithContent", ContentFetch::ErrorWithContent},
      {"never", ContentFetch::Never}};
  std::string mode = string_of(env, info[0], "mode");
  auto it = MODES.find(mode);
  // An unknown mode throws before the delay is read, so a misspelt name cannot quietly select
  // another mode.
  if (it == MODES.end()) throw Napi::RangeError::New(env, "unknown content fetch mode: " + mode);
  std::chrono::milliseconds delay{0};
  // The delay defaults to 0 ms and may be at most 60,000 ms. Null is not treated as left out here,
  // unlike in present: it fails the number check.
  if (info.Length() > 1 && !info[1].IsUndefined()) {
    delay = std::chrono::milliseconds(integer_of(env, info[1], "delayMs", 0, 60'000));
  }
  set_content_fetch(it->second, delay);
  return env.Undefined();
}

Napi::Value set_nil_returns_js(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Names are matched against this list so that a typo raises an error instead of having no
  // effect. A getter added to the simulator must be added here too before scripts can name it.
  static const std::set<std::string> GETTERS = {"displays",         "windows",
                                                "arrayElement",     "applicationName",
                                                "bundleIdentifier", "localizedDescription",
                                                "processInfo",      "operatingSystemVersionString"};
  Napi::Array list = array_of(env, info[0], "names");
  // Being a set, it drops repeated names. It is passed on only after the last name has been
  // checked, so an unknown one leaves the previous setting alone.
  std::set<std::string> names;
  for (uint32_t i = 0; i < list.Length(); ++i) {
    std::string name = string_of(env, list.Get(i), "names[" + std::to_string(i) + "]");
    if (!GETTERS.contains(name)) throw Napi::RangeError::New(env, "unknown getter: " + name);
    names.insert(name);
  }
  set_nil_returns(std::move(names));
  return env.Undefined();
}

Napi::Value set_optional_selectors_js(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object selectors = object_of(env, info[0], "selectors");
  Napi::Array keys = selectors.GetPropertyNames();
  // Holds just the selectors the script named, each with its true or false. What may be named is
  // decided by is_optional_selector, not by a list kept here.
  std::map<std::string, bool> offered;
  for (uint32_t i = 0; i < keys.Length(); ++i) {
    std::string name = keys.Get(i).As<Napi::String>().Utf8Value();
    if (!is_optional_selector(name))
      throw Napi::RangeError::New(env, "unknown optional selector: " + name);
    offered[name] = bool_of(env, selectors.Get(name), name);
  }
  set_optional_selectors(offered);
  return env.Undefined();
}

// The match is exact and case-sensitive: "Fail" raises a RangeError, and a value that is not a
// string raises a TypeError.
HandlerOutcome outcome_of(Napi::Env env, Napi::Value value, const std::string& what) {
  std::string text = string_of(env, value, what);
  if (text == "succeed") return HandlerOutcome::Succeed;
  if (text == "fail") return HandlerOutcome::Fail;
  if (text == "never") return HandlerOutcome::Never;
  throw Napi::RangeError::New(env, what + " must be 'succeed', 'fail' or 'never'");
}

// Keys left out keep their current setting.
Napi::Value set_stream_behaviour_js(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object spec = object_of(env, info[0], "behaviour");
  // Starting from the current settings is what lets omitted keys keep their values. The changes
  // are made to this local copy, so an error in a later key discards the earlier ones too.
  StreamBehaviour behaviour = stream_behaviour();
  if (present(spec, "start")) behaviour.start = outcome_of(env, spec.Get("start"), "start");
  if (present(spec, "stop")) behaviour.stop = outcome_of(env, spec.Get("stop"), "stop");
  if (present(spec, "refuseOutputs")) {
    Napi::Array types = array_of(env, spec.Get("refuseOutputs"), "refuseOutputs");
    // A given list replaces the old one instead of adding to it. With 0 and 1 refused, passing [1]
    // leaves 1 refused alone, and passing [] refuses none.
    behaviour.refused_outputs.clear();
    for (uint32_t i = 0; i < types.Length(); ++i) {
      behaviour.refused_outputs.insert(integer_of(
          env, types.Get(i), "refuseOutputs[" + std::to_string(i) + "]", -SAFE_MAX, SAFE_MAX));
    }
  }
  set_stream_behaviour(std::move(behaviour));
  return env.Undefined();
}

// std::visit picks the overload for the type the value holds, so false, 0 and null stay distinct
// in JavaScript. A type added to ConfigValue needs its own overload here, or a numeric one might
// be converted by one of these.
Napi::Value config_value_to_js(Napi::Env env, const ConfigValue& value) {
  struct Visitor {
    Napi::Env env;
    Napi::Value operator()(ConfigNull) const { return env.Null(); }
    Napi::Value operator()(bool v) const { return Napi::Boolean::New(env, v); }
    Napi::Value operator()(int64_t v) const {
      // JavaScript numbers are doubles, so an integer beyond 2^53 in size may be rounded.
      return Napi::Number::New(env, static_cast<double>(v));
    }
    Napi::Value operator()(double v) const { return Napi::Number::New(env, v); }
    Napi::Value operator()(const std::string& v) const { return Napi::String::New(env, v); }
    Napi::Value operator()(const CMTime& v) const {
      Napi::Object time = Napi::Object::New(env);
      time.Set("value", static_cast<double>(v.value));
      time.Set("timescale", v.timescale);
      time.Set("flags", v.flags);
      time.Set("epoch", static_cast<double>(v.epoch));
      return time;
    }
    Napi::Value operator()(const CGRect& v) const { return rect_to_js(env, v); }
  };
  return std::visit(Visitor{env}, value);
}

// Builds a plain object from the values at the time of the call. It has no link back to the
// stream, so a script must call streams again to see later changes.
Napi::Value stream_to_js(Napi::Env env, const StreamInfo& stream) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("id", static_cast<double>(stream.id));
  Napi::Object source = Napi::Object::New(env);
  source.Set("kind", stream.source_kind);
  source.Set("id", stream.source_id);
  object.Set("source", source);
  // The config is a list of [selector, value] pairs, not an object keyed by selector. That keeps
  // the order of the entries and any repeated selector, both of which an object could lose.
  Napi::Array config = Napi::Array::New(env, stream.config.size());
  for (size_t i = 0; i < stream.config.size(); ++i) {
    Napi::Array entry = Napi::Array::New(env, 2);
    // The u suffix matters: a plain 0 is also a null pointer constant, which would make the choice
    // between Set's index and string-key overloads ambiguous.
    entry.Set(0u, stream.config[i].selector);
    entry.Set(1u, config_value_to_js(env, stream.config[i].value));
    config.Set(static_cast<uint32_t>(i), entry);
  }
  object.Set("config", config);
  Napi::Array outputs = Napi::Array::New(env, stream.outputs.size());
  for (size_t i = 0; i < stream.outputs.size(); ++i) {
    outputs.Set(static_cast<uint32_t>(i), static_cast<double>(stream.outputs[i]));
  }
  object.Set("outputs", outputs);
  // The queue is optional. Without one the key is still set, to null, so scripts can test it
  // without checking whether it exists.
  if (stream.queue) {
    Napi::Object queue = Napi::Object::New(env);
    queue.Set("label", stream.queue->label);
    queue.Set("qos", stream.queue->qos);
    queue.Set("relativePriority", stream.queue->relative_priority);
    object.Set("queue", queue);
  } else {
    object.Set("queue", env.Null());
  }
  object.Set("state", stream_state_name(stream.state));
  object.Set("alive", stream.alive);
  object.Set("stopRequests", static_cast<double>(stream.stop_requests));
  return object;
}

Napi::Value streams_js(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto list = streams();
  Napi::Array array = Napi::Array::New(env, list.size());
  for (size_t i = 0; i < list.size(); ++i)
    array.Set(static_cast<uint32_t>(i), stream_to_js(env, list[i]));
  return array;
}

// Returns a promise that resolves once the callback given to fail_stream has run and its call has
// reached the JavaScript thread. Bad arguments throw at once, whereas a refusal by fail_stream
// comes back as a rejected promise.
Napi::Value fail_stream_js(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  int64_t stream_id = integer_of(env, info[0], "streamId", 0, SAFE_MAX);
  Napi::Object spec = object_of(env, info[1], "error");
  StreamError error{integer_of(env, spec.Get("code"), "error.code", -SAFE_MAX, SAFE_MAX),
                    string_of(env, spec.Get("domain"), "error.domain"),
                    string_of(env, spec.Get("description"), "error.description")};

  // The deferred is touched on the JavaScript thread only: the failing thread merely hands
  // its address to the call that settles and frees it there.
  auto* deferred = new Napi::Promise::Deferred(env);
  Napi::Promise promise = deferred->Promise();
  auto settle =
      Napi::ThreadSafeFunction::New(env, Napi::Function::New(env, [](const Napi::CallbackInfo&) {}),
                                    "macos_sim.failStream", 0, 1);
  // The lambda holds a copy of settle that refers to the same thread-safe function. That function
  // was created for one thread, so it needs exactly one Release: here after the call is queued, or
  // below when fail_stream refuses.
  auto sent = fail_stream(stream_id, std::move(error), [settle, deferred]() mutable {
    // The call is only queued from here; its body runs later on the JavaScript thread. Releasing
    // right after it is fine, as calls already queued are still delivered.
    settle.BlockingCall([deferred](Napi::Env env, Napi::Function) {
      deferred->Resolve(env.Undefined());
      delete deferred;
    });
    settle.Release();
  });
  // This branch relies on the callback not running after a refusal. It then does the callback's
  // work itself, releasing settle and deleting the deferred; were both to run, the deferred would
  // be freed twice.
  if (!sent) {
    settle.Release();
    deferred->Reject(Napi::Error::New(env, sent.error()).Value());
    delete deferred;
  }
  return promise;
}

// The keys are class names and the values their counts. A class that live_counts does not list is
// simply absent, so a script reads undefined for it, not 0.
Napi::Value live_objects_js(const Napi::CallbackInfo& info) {
  Napi::Object counts = Napi::Object::New(info.Env());
  for (const auto& [name, count] : live_counts()) counts.Set(name, static_cast<double>(count));
  return counts;
}

// Asks for a single class by name and answers with a number, which saves a script from handling an
// absent key as with live_objects_js.
Napi::Value live_count_js(const Napi::CallbackInfo& info) {
  std::string name = string_of(info.Env(), info[0], "className");
  return Napi::Number::New(info.Env(), static_cast<double>(live_count(name.c_str())));
}

// Occupies a class name, as another library loaded into the process might. Answers whether
// the name was still free.
Napi::Value register_class_js(const Napi::CallbackInfo& info) {
  std::string name = string_of(info.Env(), info[0], "name");
  // An existing class is left as it is, so registering the same name twice answers true and then
  // false.
  if (objc_getClass(name.c_str()) != Nil) return Napi::Boolean::New(info.Env(), false);
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), name.c_str(), 0);
  // objc_allocateClassPair gives Nil when it cannot create the class, for instance because the
  // name is in use; the answer is then the same false.
  if (cls == Nil) return Napi::Boolean::New(info.Env(), false);
  // Until it is registered, the new class cannot be found by name, so the name counts as occupied
  // for lookups only from here on.
  objc_registerClassPair(cls);
  return Napi::Boolean::New(info.Env(), true);
}

// Runs when the module is loaded and fills its exports. A new control needs its callback above and
// a row in this table; the row's name serves both as the export key and as the function's own
// name.
Napi::Object init(Napi::Env env, Napi::Object exports) {
  const std::pair<const char*, Napi::Function::Callback> FUNCTIONS[] = {
      {"reset", reset_js},
      {"setOsVersion", set_os_version_js},
      {"setScreenPermission", set_screen_permission_js},
      {"setDisplays", set_displays_js},
      {"setWindows", set_windows_js},
      {"setContentFetch", set_content_fetch_js},
      {"setNilReturns", set_nil_returns_js},
      {"setOptionalSelectors", set_optional_selectors_js},
      {"setStreamBehaviour", set_stream_behaviour_js},
      {"streams", streams_js},
      {"failStream", fail_stream_js},
      {"liveObjects", live_objects_js},
      {"liveCount", live_count_js},
      {"registerClass", register_class_js},
  };
  for (const auto& [name, callback] : FUNCTIONS) {
    exports.Set(name, Napi::Function::New(env, callback, name));
  }
#ifdef MACOS_SIM_HAS_MEDIA
  register_media(env, exports);
#endif
  return exports;
}

}  // namespace

// The init function is given to Node here, and the first argument names the module.
NODE_API_MODULE(macos_sim, init)
