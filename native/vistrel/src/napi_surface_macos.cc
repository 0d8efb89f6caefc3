/*
 * Binds the native capture code to JavaScript through Node-API. Namespace-scope objects record
 * three free functions and the ScreenCapture class while the library loads, and the module entry
 * then passes the exports object to napi::register_module. Synchronous class methods run through
 * method, while start and stop run through promise_method, which keeps `this` held until the
 * promise settles. Promise work is split in two: a body that computes plain C++ values without an
 * env, and a converter that is handed an env and builds the JavaScript value. Failures travel as
 * Result values up to the entry callback, which throws them.
 */
#include "napi_surface_macos.h"

#include <CoreGraphics/CoreGraphics.h>

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <typeindex>
#include <utility>
#include <vector>

#include "capture.h"
#include "capture_start.h"
#include "foundation.h"
#include "macos_available.h"
#include "napi/napi.h"
#include "objc.h"
#include "os_version.h"
#include "source_listing.h"
#include "start_options.h"

namespace vistrel {

// VistrelSource as JavaScript: the five required keys together, then the owner's keys when known.
napi::Result<napi_value> to_js(napi_env env, const VistrelSource& source) {
  return napi::RecordBuilder(env)
      .required("kind", source.kind)
      .required("id", source.id)
      .required("name", source.name)
      .required("width", source.width)
      .required("height", source.height)
      .optional("appName", source.app_name)
      .optional("bundleId", source.bundle_id)
      .optional("targetPid", source.target_pid)
      .build();
}

namespace {

using napi::Result;

// Passed to napi::unwrap by both method and promise_method, so synchronous and promise methods
// fail with the same text.
constexpr const char* UNWRAP_FAILURE =
    "Failed to unwrap exclusive reference of `ScreenCapture` type from napi value";

// `supported` and `macos_version` are found separately, so the class can be present while the
// version text is absent.
struct SckAvailability {
  bool supported = false;
  std::optional<std::string> macos_version;
};

// Holds no napi_value, so a promise body can fill it without an env; write_backend_availability
// makes the JavaScript record from it later.
struct BackendAvailability {
  SckAvailability sck;
  bool screen_permission = false;
};

// The length is passed along with the pointer, so `name` need not end in a null character. The
// callback gets no data pointer: an entry has only its env and call info to work from. `failure`
// becomes the text of the error made from a status other than napi_ok.
Result<napi_value> create_function(napi_env env, std::string_view name, napi_callback entry,
                                   const char* failure) {
  napi_value function = nullptr;
  napi_status status =
      napi::fn().napi_create_function(env, name.data(), name.size(), entry, nullptr, &function);
  if (status != napi_ok) return std::unexpected(napi::status_error(status, failure));
  return function;
}

// Throws `error`; the entry point then returns nothing.
napi_value fail(napi_env env, napi::Error error) {
  return napi::finish(env, std::unexpected(std::move(error)));
}

// ---- Exports ---------------------------------------------------------------------------------

napi_value list_sources_entry(napi_env env, napi_callback_info info) {
  // The call info is read only to catch a failure; the function takes no arguments and uses none.
  if (auto call = napi::get_cb_info<0>(env, info); !call) return fail(env, call.error());
  // The body captures nothing, least of all the env. The converter's own `env` parameter shadows
  // the entry's and is the one to use when the promise is being settled.
  return napi::spawn_promise<std::vector<VistrelSource>>(
      env, [] { return Result<std::vector<VistrelSource>>(list_sources()); },
      [](napi_env env, std::vector<VistrelSource>&& sources) { return napi::to_js(env, sources); });
}

// Answers synchronously, unlike the other two exports. The version here is a plain MacosVersion,
// so classify_support gets a filled optional and its "could not detect" answer does not arise on
// this path. On 14.2.1 the record has detectedMacosVersion "14.2.1", minMacosVersion "12.3", and
// both supported and sckAvailable true.
napi_value get_backend_info_entry(napi_env env, napi_callback_info info) {
  if (auto call = napi::get_cb_info<0>(env, info); !call) return fail(env, call.error());
  objc::AutoreleasePool pool;
  const MacosVersion version = operating_system_version();
  const OsSupport support = classify_support(version);
  const std::optional<std::string> detected = version_text(version);
  return napi::finish(env, napi::RecordBuilder(env)
                               .required("backend", "vistrel")
                               .required("supported", support.supported)
                               .required("reason", support.message)
                               .required("minMacosVersion", version_text(MINIMUM_MACOS_VERSION))
                               .required("sckAvailable", support.sck_available)
                               .optional("detectedMacosVersion", detected)
                               .build());
}

// Support is judged here by whether the runtime knows the SCStream class, not by the version
// comparison that classify_support makes for getBackendInfo. The permission is worked out
// independently of that lookup, so either may hold without the other.
BackendAvailability get_backend_availability() {
  // Declared first so that it is destroyed last, after everything below has finished with
  // autoreleased objects. The result keeps a std::string and flags, no Objective-C object, and so
  // may outlive the pool.
  objc::AutoreleasePool pool;
  BackendAvailability availability;
  // Looked up on every call: the class may be registered later.
  availability.sck.supported = objc::lookup_class("SCStream") != Nil;
  availability.sck.macos_version = operating_system_version_string();
  // The newer version must be tested first, because a Mac that passes 11.0 passes 10.15 too. 14.2
  // takes the first branch, 10.15.7 the second and 10.14 the third; with the two tests swapped,
  // 14.2 would report the permission as missing. The guard stands alone as the condition, since
  // clang honours __builtin_available only in that form.
  if (MACOS_AVAILABLE(11.0)) {
    // Preflight only reads the current permission; it does not show the user a prompt.
    availability.screen_permission = CGPreflightScreenCaptureAccess();
  } else if (MACOS_AVAILABLE(10.15)) {
    // 10.15 has the permission, but its CoreGraphics lacks the preflight that the SDK declares
    // for it there; a permission that cannot be read is not reported as held.
    availability.screen_permission = false;
  } else {
    // Before 10.15 macOS has no screen-recording permission to withhold.
    availability.screen_permission = true;
  }
  return availability;
}

// The inner record is built first because its finished napi_value is a field of the outer one; if
// that fails, its error is returned and the outer record is not begun. JavaScript sees the
// permission as a word, so 10.15, where it cannot be read, reports "denied".
Result<napi_value> write_backend_availability(napi_env env, const BackendAvailability& value) {
  auto sck = napi::RecordBuilder(env)
                 .required("supported", value.sck.supported)
                 .optional("macosVersion", value.sck.macos_version)
                 .build();
  if (!sck) return sck;
  return napi::RecordBuilder(env)
      .required("sck", *sck)
      .required("screenPermission", value.screen_permission ? "granted" : "denied")
      .build();
}

napi_value get_backend_availability_entry(napi_env env, napi_callback_info info) {
  if (auto call = napi::get_cb_info<0>(env, info); !call) return fail(env, call.error());
  return napi::spawn_promise<BackendAvailability>(
      env, [] { return Result<BackendAvailability>(get_backend_availability()); },
      [](napi_env env, BackendAvailability&& value) {
        return write_backend_availability(env, value);
      });
}

// ---- ScreenCapture ---------------------------------------------------------------------------

napi_value construct(napi_env env, napi_callback_info info) {
  auto call = napi::get_cb_info<0>(env, info);
  if (!call) return fail(env, call.error());
  // Checked before create(), so a call without `new` is refused before a native object has been
  // made.
  if (auto constructing = napi::require_new_target(env, info, "ScreenCapture"); !constructing) {
    return fail(env, constructing.error());
  }
  // ScreenCapture is neither copied nor moved: the wrap owns the one object create() makes.
  std::unique_ptr<ScreenCapture> native(new ScreenCapture(ScreenCapture::create()));
  // The unique_ptr is moved into the wrap, so `native` must not be used after this call.
  if (auto wrapped = napi::wrap(env, call->this_arg, std::move(native),
                                "Failed to initialize class `ScreenCapture`");
      !wrapped) {
    return fail(env, wrapped.error());
  }
  // Returns the same `this` that now carries the native object, which method and promise_method
  // unwrap on later calls.
  return call->this_arg;
}

// A synchronous method: the native object first, then `body` converts the N arguments and runs.
template <size_t N, class Body>
napi_value method(napi_env env, napi_callback_info info, Body body) {
  // N fixes the size of the argument array that the body receives.
  auto call = napi::get_cb_info<N>(env, info);
  if (!call) return fail(env, call.error());
  // Done before the body runs, so a wrong `this` is reported ahead of any bad argument. The native
  // object is only borrowed: the body gets a reference for the length of this call and must not
  // store it.
  auto self = napi::unwrap<ScreenCapture>(env, call->this_arg, UNWRAP_FAILURE);
  if (!self) return fail(env, self.error());
  return napi::finish(env, body(**self, call->args));
}

// The value of a method whose body has no result of its own.
Result<napi_value> undefined_after(napi_env env, Result<void> done) {
  // The native call has already run when this is entered, as it is the argument `done`; only its
  // outcome is mapped here, to undefined or to the same error.
  if (!done) return std::unexpected(std::move(done.error()));
  return napi::undefined_value(env);
}

// Ts and Index expand in step, so <uint32_t, uint32_t, std::optional<uint32_t>> reads args[0],
// args[1] and args[2]. Each type must be default constructible, because a failed or skipped slot
// is filled with T{}. The std::type_identity argument lets the lambda deduce which T to convert
// to.
template <class... Ts, size_t N, size_t... Index>
Result<std::tuple<Ts...>> convert_indexed(napi_env env, const std::array<napi_value, N>& args,
                                          std::index_sequence<Index...>) {
  std::optional<napi::Error> error;
  auto one = [&]<class T>(std::type_identity<T>, size_t index) -> T {
    // After a failure the remaining slots are filled without calling from_js, so the recorded
    // error is not overwritten. The filler values are never seen, since the error is returned in
    // place of the tuple.
    if (error) return T{};
    auto value = napi::from_js<T>(env, args[index]);
    if (!value) {
      error = std::move(value.error());
      return T{};
    }
    return std::move(*value);
  };
  // Braced initialisation evaluates left to right, so the first failure is the one reported.
  std::tuple<Ts...> values{one(std::type_identity<Ts>{}, Index)...};
  if (error) return std::unexpected(std::move(*error));
  return values;
}

// Converts args[0..] as Ts... in parameter order; the first failure ends it.
template <class... Ts, size_t N>
Result<std::tuple<Ts...>> convert_args(napi_env env, const std::array<napi_value, N>& args) {
  // Fewer types than arguments is allowed: start converts six of its seven and leaves args[6] to
  // read_options.
  static_assert(sizeof...(Ts) <= N);
  return convert_indexed<Ts...>(env, args, std::index_sequence_for<Ts...>{});
}

napi_value attach_encoder(napi_env env, napi_callback_info info) {
  // The return type is spelled out because the body returns both a std::unexpected and a Result,
  // from which no single type could be deduced.
  return method<3>(
      env, info, [env](ScreenCapture& capture, const auto& args) -> Result<napi_value> {
        // All three are converted before the capture is touched, so a bad fps leaves it as it was.
        auto values = convert_args<uint32_t, uint32_t, std::optional<uint32_t>>(env, args);
        if (!values) return std::unexpected(std::move(values.error()));
        auto [width, height, fps] = std::move(*values);
        return undefined_after(env, capture.attach_encoder(width, height, fps));
      });
}

napi_value detach_encoder(napi_env env, napi_callback_info info) {
  return method<0>(env, info, [env](ScreenCapture& capture, const auto&) {
    capture.detach_encoder();
    return napi::undefined_value(env);
  });
}

napi_value enable_audio_capture(napi_env env, napi_callback_info info) {
  return method<3>(
      env, info, [env](ScreenCapture& capture, const auto& args) -> Result<napi_value> {
        // Rate and channels are converted even when `enabled` is false, so a value that does not
        // convert fails the call in that case too.
        auto values = convert_args<bool, uint32_t, uint32_t>(env, args);
        if (!values) return std::unexpected(std::move(values.error()));
        auto [enabled, rate, channels] = *values;
        return undefined_after(env, capture.enable_audio_capture(enabled, rate, channels));
      });
}

napi_value encoder_ring_full_count(napi_env env, napi_callback_info info) {
  return method<0>(env, info, [env](ScreenCapture& capture, const auto&) {
    return napi::to_js(env, capture.encoder_ring_full_count());
  });
}

napi_value is_encoder_attached(napi_env env, napi_callback_info info) {
  return method<0>(env, info, [env](ScreenCapture& capture, const auto&) {
    return napi::to_js(env, capture.is_encoder_attached());
  });
}

// The counters are read one after the other; they are not one snapshot while frames arrive.
napi_value get_frame_sink_diagnostics(napi_env env, napi_callback_info info) {
  return method<0>(env, info, [env](ScreenCapture& capture, const auto&) {
    const CaptureInner& inner = *capture.inner;
    // Counters are handed over as doubles, which are exact up to 2^53 (9007199254740992); beyond
    // that they would be rounded.
    return napi::RecordBuilder(env)
        .required("accepted", static_cast<double>(inner.frames_accepted.load()))
        .required("coalesced", static_cast<double>(inner.frames_coalesced.load()))
        .required("rejected", static_cast<double>(inner.frames_rejected.load()))
        .required("mediaFramesDroppedWithoutSink",
                  static_cast<double>(inner.frames_dropped_without_sink.load()))
        .build();
  });
}

// The five setters hand their one argument over unconverted.
template <Result<void> (ScreenCapture::*Setter)(napi_env, napi_value)>
napi_value setter(napi_env env, napi_callback_info info) {
  // The setter is a template argument, so each instance is an ordinary function whose address fits
  // napi_callback, and no data pointer is needed to tell the five apart.
  return method<1>(env, info, [env](ScreenCapture& capture, const auto& args) {
    return undefined_after(env, (capture.*Setter)(env, args[0]));
  });
}

// The start options: absent for undefined or null, else read by the options reader.
Result<std::optional<ScreenCaptureStartOptions>> read_options(napi_env env, napi_value value) {
  auto type = napi::type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == napi_undefined || *type == napi_null) {
    // A successful Result around an empty optional: "no options given" stays distinct from
    // "options could not be read".
    return std::optional<ScreenCaptureStartOptions>{};
  }
  auto options = read_screen_capture_start_options(env, value);
  if (!options) return std::unexpected(std::move(options.error()));
  return std::optional<ScreenCaptureStartOptions>(std::move(*options));
}

// Promise methods hold `this` from the call until their promise is settled, so that the object
// is not collected while its body runs. The hold does not keep the native object alive through
// an environment's teardown, which finalises every object: bodies therefore take their own share
// of the capture's state here, on the JavaScript thread. Every failure before the promise exists
// releases the hold and is thrown.
template <size_t N, class Spawn>
napi_value promise_method(napi_env env, napi_callback_info info, Spawn spawn) {
  auto call = napi::get_cb_info<N>(env, info);
  if (!call) return fail(env, call.error());
  // Taken before the unwrap, so from here on each early return has to release it.
  auto hold = napi::take_hold(env, call->this_arg);
  if (!hold) return fail(env, hold.error());
  // Copies the hold itself into the closure, which therefore stays usable after this function
  // returns. It takes the env as a parameter instead of capturing one.
  auto release = [hold = *hold](napi_env env) { napi::release_hold(env, hold); };
  auto self = napi::unwrap<ScreenCapture>(env, call->this_arg, UNWRAP_FAILURE);
  if (!self) {
    release(env);
    return fail(env, self.error());
  }
  // Responsibility for the hold passes to `spawn` here: it must either call `release` itself or
  // move it into spawn_promise.
  return spawn(**self, call->args, std::move(release));
}

napi_value start(napi_env env, napi_callback_info info) {
  return promise_method<7>(
      env, info, [env](ScreenCapture& capture, const auto& args, auto release) -> napi_value {
        auto values = convert_args<std::string, std::string, uint32_t, uint32_t, uint32_t,
                                   std::optional<std::string>>(env, args);
        if (!values) {
          // No promise exists yet to release the hold, so it is done by hand, before the error is
          // thrown; the options failure below does the same.
          release(env);
          return fail(env, values.error());
        }
        auto options = read_options(env, args[6]);
        if (!options) {
          release(env);
          return fail(env, options.error());
        }
        // Counted from here, before the body is handed over, so a stop called after this start
        // waits for it even when its body runs first.
        return napi::spawn_promise<ScreenCaptureStartResult>(
            env,
            [pending = PendingStart(capture.inner), values = std::move(*values),
             options = std::move(*options)]() mutable {
              // The lambda is mutable because the strings, the options and `pending` are moved out
              // of its captures, which makes it good for a single run.
              auto& [source_id, source_kind, width, height, frame_rate, capture_id] = values;
              return start_capture(std::move(pending), std::move(source_id), std::move(source_kind),
                                   width, height, frame_rate, std::move(capture_id),
                                   std::move(options));
            },
            [](napi_env env, ScreenCaptureStartResult&& result) {
              return write_screen_capture_start_result(env, result);
            },
            std::move(release));
      });
}

napi_value stop(napi_env env, napi_callback_info info) {
  return promise_method<0>(env, info, [env](ScreenCapture& capture, const auto&, auto release) {
    // Both captures are evaluated now, on the JavaScript thread, not when the body runs. The
    // ticket therefore marks the starts called before this stop, and a start called later is not
    // among them even if its body gets to run first.
    return napi::spawn_promise<void>(
        env,
        [inner = capture.inner, starts_before = capture.inner->starts.next_ticket()] {
          return stop_capture(*inner, starts_before);
        },
        [](napi_env env) { return napi::undefined_value(env); }, std::move(release));
  });
}

// ---- Load-time records -----------------------------------------------------------------------

const napi::ExportRegistration LIST_SOURCES_EXPORT{
    {.js_namespace = std::nullopt, .name = "listSources", .create = &register_list_sources}};
// As in the record above, only the address of the creation callback is stored: static objects are
// constructed while the library loads, when there is no napi_env to create a function with.
const napi::ExportRegistration GET_BACKEND_INFO_EXPORT{
    {.js_namespace = std::nullopt, .name = "getBackendInfo", .create = &register_get_backend_info}};
const napi::ExportRegistration GET_BACKEND_AVAILABILITY_EXPORT{
    {.js_namespace = std::nullopt,
     .name = "getBackendAvailability",
     .create = &register_get_backend_availability}};

// Sets only the name and the callback and leaves the other fields at their defaults, so the
// constructor, which needs its own flag, is written out in the table.
napi::PropertyRecord method_record(const char* name, napi_callback callback) {
  return {.name = name, .method = callback};
}

// The class's methods, alphabetical, constructor in its place.
const napi::ClassRegistration SCREEN_CAPTURE_METHODS{
    std::type_index(typeid(ScreenCapture)),
    {.js_namespace = std::nullopt,
     .name = "ScreenCapture",
     .properties =
         {
             method_record("attachEncoder", &attach_encoder),
             {.name = "constructor", .method = &construct, .constructor = true},
             method_record("detachEncoder", &detach_encoder),
             method_record("enableAudioCapture", &enable_audio_capture),
             method_record("encoderRingFullCount", &encoder_ring_full_count),
             method_record("getFrameSinkDiagnostics", &get_frame_sink_diagnostics),
             method_record("isEncoderAttached", &is_encoder_attached),
             method_record("setAudioDiagnosticCallback",
                           &setter<&ScreenCapture::set_audio_diagnostic_callback>),
             method_record("setAudioFrameCallback",
                           &setter<&ScreenCapture::set_audio_frame_callback>),
             method_record("setEncoderDiagnosticCallback",
                           &setter<&ScreenCapture::set_encoder_diagnostic_callback>),
             method_record("setFrameSinkHandle", &setter<&ScreenCapture::set_frame_sink_handle>),
             method_record("setLifecycleCallback", &setter<&ScreenCapture::set_lifecycle_callback>),
             method_record("start", &start),
             method_record("stop", &stop),
         },
     .iterator = false}};

// The native structure itself exposes no fields; this record only merges into the one above.
const napi::ClassRegistration SCREEN_CAPTURE_FIELDS{
    std::type_index(typeid(ScreenCapture)),
    {.js_namespace = std::nullopt, .name = "ScreenCapture", .properties = {}, .iterator = false}};

}  // namespace

// Outside the unnamed namespace because the header declares it. It only creates the function
// object; list_sources_entry runs when JavaScript calls that function.
napi::Result<napi_value> register_list_sources(napi_env env) {
  return create_function(env, "listSources", &list_sources_entry,
                         "Failed to register function `list_sources`");
}

napi::Result<napi_value> register_get_backend_info(napi_env env) {
  return create_function(env, "getBackendInfo", &get_backend_info_entry,
                         "Failed to register function `get_backend_info`");
}

napi::Result<napi_value> register_get_backend_availability(napi_env env) {
  return create_function(env, "getBackendAvailability", &get_backend_availability_entry,
                         "Failed to register function `get_backend_availability`");
}

}  // namespace vistrel

// Node finds this function by its exact exported name once the library is loaded, so the
// registration objects above are already constructed when it runs. What it returns becomes the
// module's exports.
napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return napi::register_module(env, exports, {.start_runtime = true, .add_cleanup_hook = true});
}
