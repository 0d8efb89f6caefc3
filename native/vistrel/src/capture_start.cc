#include "capture_start.h"

#include <charconv>
#include <cmath>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>

#include <CoreGraphics/CoreGraphics.h>
#include <kestav_screen_frame_bus/screen_frame_bus.h>

#include "completion.h"
#include "config.h"
#include "foundation.h"
#include "objc_types.h"
#include "os_version.h"
#include "sck.h"
#include "start_options.h"
#include "stream_source.h"

namespace vistrel {

namespace {

constexpr uint32_t MAX_EFFECTIVE_FPS = 240;
constexpr uint32_t DEFAULT_FPS = 30;
constexpr const char* SAMPLE_QUEUE_LABEL_PREFIX = "com.kestav.capture.";
constexpr const char* SOURCE_RECT_UNAVAILABLE =
    "captureRect requested but this ScreenCaptureKit runtime lacks setSourceRect";
constexpr const char* CAPTURES_AUDIO_UNAVAILABLE =
    "audio capture requested but this ScreenCaptureKit runtime lacks capturesAudio";

napi::Error invalid_arg(std::string message) {
  return napi::Error{napi_invalid_arg, std::move(message)};
}

// ---- Capture id -------------------------------------------------------------------------------

// Decodes the code point that starts at `text[at]` (valid UTF-8, as JavaScript strings arrive).
char32_t code_point_at(std::string_view text, size_t at, size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte alone gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // otherwise four. `at` must be inside the text, since the byte there is read unchecked.
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text counts as a single byte, so nothing past the view is
  // read and the caller still advances.
  if (at + length > text.size()) {
    length = 1;
    return lead;
  }
  // The shift leaves just the payload bits of the lead byte, and each following byte adds six
  // more. For E2 80 89 the length is 3 and the mask 0x0F, so the value goes 0x02, 0x80, 0x2009,
  // which is a white space character.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return value;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Returns a view into the caller's text, so it must not outlive that text. Text that is all white
// space ends up empty in the first loop, and the second then does not run.
std::string_view trim_white_space(std::string_view text) {
  size_t length = 0;
  while (!text.empty() && is_white_space(code_point_at(text, 0, length))) {
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // UTF-8 cannot be decoded backwards, so this steps back over continuation bytes (10xxxxxx) to
    // the lead byte of the last character and decodes forwards from there.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The second condition demands that the decoded character ends exactly where the text does;
    // otherwise the suffix removed below would not be that character.
    if (!is_white_space(code_point_at(text, start, length)) || start + length != text.size()) {
      break;
    }
    text.remove_suffix(length);
  }
  return text;
}

napi::Error capture_id_poisoned() {
  return generic_error("ScreenCapture capture_id lock poisoned");
}

// A poisoned capture-id lock refuses the start before its source id is looked at; nothing is
// stored yet.
napi::Result<void> check_capture_id_lock(CaptureInner& inner) {
  if (!inner.capture_id.lock()) return std::unexpected(capture_id_poisoned());
  return {};
}

napi::Result<void> record_capture_id(CaptureInner& inner,
                                     const std::optional<std::string>& trimmed) {
  auto guard = inner.capture_id.lock();
  if (!guard) return std::unexpected(capture_id_poisoned());
  **guard = trimmed;
  return {};
}

// Replaces the cached sink. A sink handle set on the object takes precedence over the bus: the
// cache is then emptied, as it is when there is no capture id.
void refresh_bus_sink(CaptureInner& inner, const std::optional<std::string>& capture_id) {
  bool handle_set = false;
  {
    std::shared_lock lock(inner.sink_handle.lock);
    handle_set = inner.sink_handle.value != nullptr;
  }
  // Looked up before the write lock: the bus takes its own lock, and the start body never holds
  // two at once.
  std::shared_ptr<kestav_screen_frame_bus::ScreenFrameSink> sink =
      handle_set || !capture_id ? nullptr : kestav_screen_frame_bus::get_sink(*capture_id);
  // The assignment drops the previous sink while the lock is still exclusive, so no reader can be
  // copying it at that moment.
  std::unique_lock lock(inner.bus_sink.lock);
  inner.bus_sink.value = std::move(sink);
}

// ---- Source id ---------------------------------------------------------------------------------

napi::Result<uint32_t> parse_source_id(std::string_view text) {
  // One leading plus sign is accepted: "+42" gives 42, while "+" alone and "++42" fail the digit
  // check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint32_t value = 0;
  const bool digits_only =
      !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  // The digit check rules out signs and spaces, and from_chars adds the range check: "4294967295"
  // passes, "4294967296" reports an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits_only || error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(invalid_arg("ScreenCapture.start sourceId must be a u32 string"));
  }
  // Zero is refused here, which build_scstream_sample_queue relies on: it faults on a zero id.
  if (value == 0) return std::unexpected(invalid_arg("ScreenCapture.start sourceId must be > 0"));
  return value;
}

// ---- Overlapping starts ------------------------------------------------------------------------

// A start holds its capture's claim from its already-running check to its end, so that a second
// start on the same object cannot slip in between the check and the recording of the stream.
class StartClaim {
 public:
  static std::optional<StartClaim> take(StartTracker& starts) {
    if (!starts.try_claim()) return std::nullopt;
    return StartClaim(starts);
  }
  // The source is left with null, so however often the claim is moved on its way to the start
  // body, only its last holder releases it.
  StartClaim(StartClaim&& other) noexcept : starts_(std::exchange(other.starts_, nullptr)) {}
  StartClaim& operator=(StartClaim&&) = delete;
  ~StartClaim() {
    if (starts_ != nullptr) starts_->release_claim();
  }

 private:
  explicit StartClaim(StartTracker& starts) : starts_(&starts) {}
  StartTracker* starts_;
};

// Claims first and checks second. When the check refuses, the local claim is destroyed on return
// and the capture can be started again.
napi::Result<StartClaim> claim_idle_capture(CaptureInner& inner) {
  auto claim = StartClaim::take(inner.starts);
  if (!claim) return std::unexpected(generic_error("ScreenCapture is already running"));
  auto state = lock_state(inner);
  if (!state) return std::unexpected(std::move(state.error()));
  // `running` alone would not do: stop clears it before it empties the stream fields, and a start
  // let in between would have its fresh stream mixed up with the old one.
  if ((*state)->delegate || (*state)->stream || inner.running.load()) {
    return std::unexpected(generic_error("ScreenCapture is already running"));
  }
  return std::move(*claim);
}

// ---- Objects -----------------------------------------------------------------------------------

// A +1 result (alloc/init, new) that must not be nil, adopted.
objc::Retained<id> required(id object, const char* fault_text) {
  if (object == nil) napi::fault(fault_text, true);
  return objc::Retained<id>::adopt(object);
}

// A getter's +0 result that must not be nil, retained for as long as the body holds it.
objc::Retained<id> required_retained(id object, const char* fault_text) {
  if (object == nil) napi::fault(fault_text, true);
  return objc::Retained<id>::retain(object);
}

// Converting a double outside the target's range is undefined in C++, so the limits are handled
// first. The negated comparison also catches NaN, which gives 0. 1279.6 is truncated to 1279, and
// 5e9 gives 4294967295.
uint32_t saturate_to_u32(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(value);
}

// The integer counterpart for NSInteger: -1 gives 0, and anything above 4294967295 gives
// 4294967295.
uint32_t display_dimension(NSInteger value) {
  if (value <= 0) return 0;
  return value > NSInteger{std::numeric_limits<uint32_t>::max()}
             ? std::numeric_limits<uint32_t>::max()
             : static_cast<uint32_t>(value);
}

// The first element of `array` whose `id_selector` answers `wanted`, retained.
template <objc::FixedString IdSelector>
objc::Retained<id> find_by_id(id array, uint32_t wanted) {
  // Each element is retained while it is examined and released when the loop moves on; only the
  // match leaves with its reference. No match gives an empty holder, which the callers turn into
  // an error.
  const auto count = objc::send<NSUInteger>(array, objc::selector<"count">());
  for (NSUInteger index = 0; index < count; ++index) {
    auto element =
        required_retained(objc::send<id>(array, objc::selector<"objectAtIndex:">(), index),
                          "NSArray objectAtIndex: returned nil");
    if (objc::send<uint32_t>(element.get(), objc::selector<IdSelector>()) == wanted) {
      return element;
    }
  }
  return {};
}

// ScreenCaptureKit asks CoreGraphics for displays while it builds a window filter, and CoreGraphics
// asserts unless the process already has its window-server connection. Any display call opens
// one: Electron's main process has made one through AppKit, a plain Node process never has.
void open_window_server_connection_once() {
  static std::once_flag opened;
  std::call_once(opened, [] { (void)CGMainDisplayID(); });
}

std::string stream_name(std::string_view kind, uint32_t source_id) {
  return "Kestav ScreenCapture (" + std::string(kind) + ":" + std::to_string(source_id) + ")";
}

// Returns an owned string. initWithUTF8String: reads up to the first NUL, and the text only has to
// live for the call.
objc::Retained<id> make_ns_string(const std::string& text) {
  id allocated = objc::send<id>(objc::lookup_class("NSString"), objc::selector<"alloc">());
  return required(objc::send<id>(allocated, objc::selector<"initWithUTF8String:">(), text.c_str()),
                  "NSString initWithUTF8String: returned nil");
}

// addStreamOutput:type:sampleHandlerQueue:error:. ScreenCaptureKit's error is not reported; it
// is autoreleased, so the caller neither owns nor releases it.
bool add_stream_output(id stream, id output, SCStreamOutputType type, dispatch_queue_t queue) {
  id error = nil;
  const BOOL added =
      objc::send<BOOL>(stream, objc::selector<"addStreamOutput:type:sampleHandlerQueue:error:">(),
                       output, static_cast<NSInteger>(type), queue, &error);
  return added != NO;
}

// Tells the delegate to ignore whatever its stream still sends. The failing paths of a start use
// it as stop does, so that a stream being given up reports nothing more.
void mark_stopped(id delegate) {
  source_ivars(delegate)->stopped.store(true);
}

// Reads the finaliser's mark under the lock it was set under. A poisoned state counts as not
// finalised.
bool stopped_by_finaliser(CaptureInner& inner) {
  auto state = inner.state.lock();
  if (!state) return false;
  return (**state).finalised;
}

}  // namespace

std::optional<std::string> trim_capture_id(std::string_view capture_id) {
  const std::string_view trimmed = trim_white_space(capture_id);
  // Empty and all-blank ids both become none, so " cam " is stored as "cam" and "   " as no id at
  // all.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

napi::Result<napi_value> write_screen_capture_start_result(napi_env env,
                                                           const ScreenCaptureStartResult& result) {
  return napi::RecordBuilder(env)
      .required("width", result.width)
      .required("height", result.height)
      .required("frameRate", result.frame_rate)
      .required("pixelFormat", result.pixel_format)
      .build();
}

napi::Result<SourceFilter> build_filter_for_source(id content, uint32_t source_id,
                                                   std::string_view source_kind,
                                                   uint32_t requested_width,
                                                   uint32_t requested_height) {
  open_window_server_connection_once();
  if (source_kind == "screen") {
    auto displays = required_retained(objc::send<id>(content, objc::selector<"displays">()),
                                      "SCShareableContent displays returned nil");
    auto display = find_by_id<"displayID">(displays.get(), source_id);
    if (!display) return std::unexpected(generic_error("No SCDisplay matches requested sourceId"));
    SourceFilter result;
    result.width =
        requested_width != 0
            ? requested_width
            : display_dimension(objc::send<NSInteger>(display.get(), objc::selector<"width">()));
    result.height =
        requested_height != 0
            ? requested_height
            : display_dimension(objc::send<NSInteger>(display.get(), objc::selector<"height">()));
    auto no_windows =
        required(objc::send<id>(objc::lookup_class("NSArray"), objc::selector<"new">()),
                 "NSArray new returned nil");
    id allocated = objc::send<id>(objc::lookup_class("SCContentFilter"), objc::selector<"alloc">());
    result.filter =
        required(objc::send<id>(allocated, objc::selector<"initWithDisplay:excludingWindows:">(),
                                display.get(), no_windows.get()),
                 "SCContentFilter initWithDisplay:excludingWindows: returned nil");
    return result;
  }
  if (source_kind == "window") {
    auto windows = required_retained(objc::send<id>(content, objc::selector<"windows">()),
                                     "SCShareableContent windows returned nil");
    auto window = find_by_id<"windowID">(windows.get(), source_id);
    if (!window) return std::unexpected(generic_error("No SCWindow matches requested sourceId"));
    const auto frame = objc::send<CGRect>(window.get(), objc::selector<"frame">());
    SourceFilter result;
    result.width = requested_width != 0 ? requested_width : saturate_to_u32(frame.size.width);
    result.height = requested_height != 0 ? requested_height : saturate_to_u32(frame.size.height);
    id allocated = objc::send<id>(objc::lookup_class("SCContentFilter"), objc::selector<"alloc">());
    result.filter =
        required(objc::send<id>(allocated, objc::selector<"initWithDesktopIndependentWindow:">(),
                                window.get()),
                 "SCContentFilter initWithDesktopIndependentWindow: returned nil");
    return result;
  }
  return std::unexpected(invalid_arg("Unknown sourceKind: " + std::string(source_kind)));
}

// The label ends in the kind and the id, for example "scstream.window-42". Both are preconditions
// that fault here, because by now start_capture has refused any bad kind or id with an ordinary
// error.
DispatchQueue build_scstream_sample_queue(std::string_view source_kind, uint32_t source_id) {
  if (source_kind.empty()) NAPI_FAULT("source kind non-empty");
  if (source_id == 0) NAPI_FAULT("source id positive");
  const std::string label = std::string(SAMPLE_QUEUE_LABEL_PREFIX) + "scstream." +
                            std::string(source_kind) + "-" + std::to_string(source_id);
  // dispatch_queue_create takes a C string, and an embedded NUL would silently cut the label
  // short.
  if (label.find('\0') != std::string::npos) NAPI_FAULT("sample queue label contains NUL");
  // A serial queue runs its blocks one at a time, so the screen and audio samples that share it
  // are never handled concurrently.
  dispatch_queue_attr_t attributes =
      dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0);
  if (attributes == nullptr) NAPI_FAULT("dispatch_queue_attr_make_with_qos_class returned null");
  dispatch_queue_t queue = dispatch_queue_create(label.c_str(), attributes);
  if (queue == nullptr) NAPI_FAULT("dispatch_queue_create returned null");
  // dispatch_queue_create returns a reference the caller owns; the holder adopts it without
  // retaining again.
  return DispatchQueue(queue);
}

napi::Result<ScreenCaptureStartResult> start_capture(
    PendingStart pending, std::string source_id, std::string source_kind, uint32_t width,
    uint32_t height, uint32_t frame_rate, std::optional<std::string> capture_id,
    std::optional<ScreenCaptureStartOptions> options) {
  objc::AutoreleasePool pool;
  // Every return before the stream is asked to start settles `pending` on its way out.
  const std::shared_ptr<CaptureInner>& inner = pending.capture();
  auto normalized = normalize_start_options(std::move(options));
  if (!normalized) return std::unexpected(std::move(normalized.error()));

  const std::optional<std::string> trimmed_id =
      capture_id ? trim_capture_id(*capture_id) : std::nullopt;
  if (auto usable = check_capture_id_lock(*inner); !usable) {
    return std::unexpected(std::move(usable.error()));
  }

  auto parsed_id = parse_source_id(source_id);
  if (!parsed_id) return std::unexpected(std::move(parsed_id.error()));
  const uint32_t id_number = *parsed_id;

  const OsSupport support = classify_support(operating_system_version());
  if (!support.supported) return std::unexpected(generic_error(support.message));

  auto claim = claim_idle_capture(*inner);
  if (!claim) return std::unexpected(std::move(claim.error()));

  // Stored only now that this start has the capture to itself: a refused start, an overlapping
  // one included, must not rename a running capture or change the key of its bus lookup.
  if (auto recorded = record_capture_id(*inner, trimmed_id); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  refresh_bus_sink(*inner, trimmed_id);

  auto content = get_shareable_content(COMPLETION_LIMIT_NS);
  if (!content) return std::unexpected(content_fetch_error(content.error()));

  auto source = build_filter_for_source(content->get(), id_number, source_kind, width, height);
  if (!source) return std::unexpected(std::move(source.error()));
  id filter = source->filter.get();

  const std::optional<float> scale = filter_point_pixel_scale_if_available(filter);
  const std::optional<CGRect> content_rect = filter_content_rect_if_available(filter);
  const PixelSize source_pixels = resolve_source_pixels(
      width, height, normalized->capture_rect, content_rect, scale, source->width, source->height);
  const PixelSize output =
      cap_output_dims(source_pixels.width, source_pixels.height, normalized->max_output_width,
                      normalized->max_output_height);
  if (output.width < OUTPUT_DIMENSION_MIN) {
    NAPI_FAULT("assertion failed: final_width >= OUTPUT_DIMENSION_MIN");
  }
  if (output.height < OUTPUT_DIMENSION_MIN) {
    NAPI_FAULT("assertion failed: final_height >= OUTPUT_DIMENSION_MIN");
  }

  const uint32_t effective_fps =
      frame_rate == 0 ? DEFAULT_FPS : std::min(frame_rate, MAX_EFFECTIVE_FPS);

  auto configuration =
      required(objc::send<id>(objc::lookup_class("SCStreamConfiguration"), objc::selector<"new">()),
               "SCStreamConfiguration new returned nil");
  objc::send<void>(configuration.get(), objc::selector<"setWidth:">(), size_t{output.width});
  objc::send<void>(configuration.get(), objc::selector<"setHeight:">(), size_t{output.height});
  cfg_set_scales_to_fit_if_available(configuration.get(), true);
  objc::send<void>(configuration.get(), objc::selector<"setShowsCursor:">(),
                   static_cast<BOOL>(normalized->shows_cursor ? YES : NO));
  if (normalized->capture_rect &&
      !cfg_set_source_rect_if_available(configuration.get(), *normalized->capture_rect)) {
    // The whole source is captured instead, at the size computed from the rectangle.
    emit_lifecycle_diagnostic(*inner, SOURCE_RECT_UNAVAILABLE);
  }

  const bool audio_enabled = inner->audio_enabled.load();
  const CaptureConfig config = build_capture_config(
      effective_fps, audio_enabled, inner->audio_rate_hz.load(), inner->audio_channel_count.load(),
      normalized->pixel_format, normalized->color_space);
  apply_capture_config(configuration.get(), config);
  // A runtime without capturesAudio (before macOS 13.0) never delivers audio, and may refuse the
  // audio output outright: the caller is told, and the video is captured without it.
  const bool adds_audio_output = audio_enabled && cfg_offers_captures_audio(configuration.get());
  if (audio_enabled && !adds_audio_output) {
    emit_lifecycle_diagnostic(*inner, CAPTURES_AUDIO_UNAVAILABLE);
  }

  auto name = make_ns_string(stream_name(source_kind, id_number));
  cfg_set_stream_name_if_available(configuration.get(), name.get());

  objc::Retained<id> delegate = KestavSCKScreenSource::create(inner);
  id allocated = objc::send<id>(objc::lookup_class("SCStream"), objc::selector<"alloc">());
  auto stream =
      required(objc::send<id>(allocated, objc::selector<"initWithFilter:configuration:delegate:">(),
                              filter, configuration.get(), delegate.get()),
               "SCStream initWithFilter:configuration:delegate: returned nil");
  DispatchQueue queue = build_scstream_sample_queue(source_kind, id_number);

  if (!add_stream_output(stream.get(), delegate.get(), SCStreamOutputTypeScreen, queue.get())) {
    mark_stopped(delegate.get());
    return std::unexpected(generic_error("Failed to add screen stream output"));
  }
  if (adds_audio_output &&
      !add_stream_output(stream.get(), delegate.get(), SCStreamOutputTypeAudio, queue.get())) {
    mark_stopped(delegate.get());
    return std::unexpected(generic_error("Failed to add audio stream output"));
  }

  {
    auto state = lock_state(*inner);
    if (!state) return std::unexpected(std::move(state.error()));
    if ((*state)->finalised) {
      // The capture object is gone: nothing would ever stop this stream, so it is not started.
      state->unlock();
      mark_stopped(delegate.get());
      return std::unexpected(generic_error("SCStream startCapture failed"));
    }
    (*state)->delegate = objc::Retained<id>::retain(delegate.get());
    (*state)->stream = objc::Retained<id>::retain(stream.get());
    (*state)->sample_queue = std::move(queue);
    // Set with the recording, under the same lock as stop clears both.
    inner->running.store(true);
  }

  // A stop waiting for this start goes on once the stream has been asked to start; whatever it
  // then takes from the state, it stops after that request, never before it.
  auto started = await_start(stream.get(), COMPLETION_LIMIT_NS, [&pending] { pending.settle(); });
  if (!started) {
    inner->running.store(false);
    if (started.error() == WaitError::TimedOut) {
      // The platform may still start it later; asked to stop now, it will not capture for
      // nobody. Not waited for: the start fails as it would have anyway.
      request_stop(stream.get());
    }
    auto state = lock_state(*inner);
    if (!state) return std::unexpected(std::move(state.error()));
    objc::Retained<id> abandoned = std::move((*state)->delegate);
    if (abandoned) mark_stopped(abandoned.get());
    abandoned.reset();
    (*state)->stream.reset();
    return std::unexpected(generic_error("SCStream startCapture failed"));
  }
  if (stopped_by_finaliser(*inner)) {
    // The finaliser took the stream while it was starting; the start it asked for may have come
    // after the finaliser's stop, so it is stopped once more before it is let go.
    (void)await_stop(stream.get(), COMPLETION_LIMIT_NS);
  }
  return ScreenCaptureStartResult{output.width, output.height, effective_fps, "nv12"};
}

}  // namespace vistrel
