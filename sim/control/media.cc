/*
 * Backs the JavaScript functions that feed simulated capture streams and steer the simulated media
 * stack. Each entry point reads its arguments through OptionReader on the JavaScript thread and
 * throws before anything is started if one is bad. Pushes copy their options into a plain struct,
 * reserve frame numbers from a per-stream clock and run on a DeliveryWorker, which settles a
 * promise. A Generator instead makes frames and tone on its own thread until it is stopped or its
 * stream ends. Both routes hand finished sample buffers to deliver(), which calls the stream's
 * output on that output's queue.
 */
#include "media.h"

#include <objc/message.h>
#include <objc/runtime.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <macos_sim/control.h>
#include <macos_sim/media.h>

namespace {

using macos_sim::fourcc;

// These two values serve both as the index of the output's queue and as the type argument the
// handler receives.
constexpr NSInteger SCREEN_OUTPUT = 0;
constexpr NSInteger AUDIO_OUTPUT = 1;
constexpr CMTimeScale DEFAULT_VIDEO_TIMESCALE = 60;

// ---- reading options ------------------------------------------------------------------------

// Reads the keys of an options object; the first bad value is kept as the error to throw.
class OptionReader {
 public:
  // Undefined and null leave object_ empty, so each later get() answers none and the fallbacks
  // apply. Other non-objects, such as a number, record a failure at once.
  OptionReader(Napi::Env env, Napi::Value value, const char* what) : env_(env), what_(what) {
    if (value.IsObject()) {
      object_ = value.As<Napi::Object>();
    } else if (!value.IsUndefined() && !value.IsNull()) {
      fail(std::string(what) + " expects an options object");
    }
  }

  // A value of the wrong type throws a TypeError; one of the right type that names nothing
  // the simulation knows throws a RangeError.
  enum class Failure { WrongType, OutOfRange };

  // An empty error_ is what marks success, so a message passed to fail() must not be empty.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string message, Failure failure = Failure::WrongType) {
    // Readers go on after a failure and hand out fallbacks, so callers can read all their options
    // in a row and check ok() once. Keeping the first message means later complaints do not hide
    // it.
    if (!error_.empty()) return;
    error_ = std::move(message);
    failure_ = failure;
  }

  // Throws the first failure; answers undefined for the setter to return.
  Napi::Value throw_failure() const {
    if (failure_ == Failure::OutOfRange) {
      Napi::RangeError::New(env_, error_).ThrowAsJavaScriptException();
    } else {
      Napi::TypeError::New(env_, error_).ThrowAsJavaScriptException();
    }
    return env_.Undefined();
  }

  // The value of `key`, or none when it is absent, undefined or null.
  std::optional<Napi::Value> get(const char* key) {
    if (object_.IsEmpty()) return std::nullopt;
    Napi::Value value = object_.Get(key);
    if (value.IsUndefined() || value.IsNull()) return std::nullopt;
    return value;
  }

  std::optional<double> number(const char* key) {
    auto value = get(key);
    if (!value) return std::nullopt;
    if (!value->IsNumber()) {
      fail(std::string(what_) + " expects " + key + " to be a number");
      return std::nullopt;
    }
    return value->As<Napi::Number>().DoubleValue();
  }

  double number(const char* key, double fallback) { return number(key).value_or(fallback); }

  // The fallback passes through the same check as a given value, which is harmless since it is
  // already a uint32_t.
  uint32_t count(const char* key, uint32_t fallback) {
    double value = number(key, fallback);
    // The range test is written negated so that NaN, for which both comparisons are false, is
    // refused too. 1.5 passes the range but differs from its floor of 1, so it is refused as well.
    if (!(value >= 0 && value <= UINT32_MAX) || value != std::floor(value)) {
      fail(std::string(what_) + " expects " + key + " to be a whole number from 0");
      return fallback;
    }
    return static_cast<uint32_t>(value);
  }

  // A status as the platform returns it: any number, taken as its 32-bit pattern.
  std::optional<int32_t> status(const char* key) {
    auto value = get(key);
    if (!value) return std::nullopt;
    if (!value->IsNumber()) {
      fail(std::string(what_) + " expects " + key + " to be a number");
      return std::nullopt;
    }
    // Int32Value keeps the low 32 bits, so a status written unsigned comes out signed: 4294954394
    // is read as -12902.
    return value->As<Napi::Number>().Int32Value();
  }

  bool boolean(const char* key, bool fallback) {
    auto value = get(key);
    if (!value) return fallback;
    if (!value->IsBoolean()) {
      fail(std::string(what_) + " expects " + key + " to be a boolean");
      return fallback;
    }
    return value->As<Napi::Boolean>().Value();
  }

  // A four-character code given as its text ('420v') or as a number.
  std::optional<uint32_t> code(const char* key) {
    auto value = get(key);
    if (!value) return std::nullopt;
    if (value->IsNumber()) return value->As<Napi::Number>().Uint32Value();
    if (value->IsString()) {
      std::string text = value->As<Napi::String>().Utf8Value();
      // The length is counted in UTF-8 bytes, so a text with a non-ASCII character needs fewer
      // than four characters to pass.
      if (text.size() == 4) return code_of(text);
    }
    fail(std::string(what_) + " expects " + key + " to be a four-character code or a number");
    return std::nullopt;
  }

  std::optional<CMTime> time(const char* key) {
    auto value = get(key);
    if (!value) return std::nullopt;
    if (!value->IsObject()) {
      fail(std::string(what_) + " expects " + key + " to be {value, timescale}");
      return std::nullopt;
    }
    // The nested reader has its own error slot, and its first failure is copied to this reader at
    // the end. Its messages name the inner key, such as timescale, and not the outer one.
    OptionReader time_reader(env_, *value, what_);
    CMTime time{0, 0, kCMTimeFlags_Valid, 0};
    // A BigInt carries the full 64 bits, where a JavaScript number is exact only up to 2^53.
    // Anything else goes to number(), which also reports a wrong type.
    if (auto v = time_reader.get("value"); v && v->IsBigInt()) {
      bool lossless = true;
      time.value = v->As<Napi::BigInt>().Int64Value(&lossless);
    } else {
      time.value = static_cast<CMTimeValue>(time_reader.number("value", 0));
    }
    // Read as a 32-bit pattern, so zero and negative timescales get through to the sample buffer.
    // A missing timescale is 0, not a default rate.
    time.timescale = time_reader.status("timescale").value_or(0);
    time.flags = static_cast<CMTimeFlags>(time_reader.number("flags", kCMTimeFlags_Valid));
    time.epoch = static_cast<CMTimeEpoch>(time_reader.number("epoch", 0));
    if (!time_reader.ok()) fail(time_reader.error());
    return time;
  }

  static uint32_t code_of(const std::string& text) {
    uint32_t code = 0;
    // The first character ends up in the highest byte: "420v" becomes 0x34323076. Taking the bytes
    // as unsigned char keeps values from 0x80 up from sign-extending over the bytes already
    // gathered.
    for (unsigned char c : text) code = (code << 8) | c;
    return code;
  }

 private:
  Napi::Env env_;
  const char* what_;
  Napi::Object object_;
  std::string error_;
  Failure failure_ = Failure::WrongType;
};

// The inverse of OptionReader::code_of: the shifts run 24, 16, 8, 0, so 0x61766331 gives "avc1".
std::string code_text(uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

Napi::Value throw_type_error(Napi::Env env, const std::string& message) {
  Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
  return env.Undefined();
}

// A stream id must be a JavaScript number; a BigInt or a numeric string answers none, and the
// callers turn that into a TypeError.
std::optional<int64_t> stream_id_of(const Napi::Value& value) {
  if (!value.IsNumber()) return std::nullopt;
  return value.As<Napi::Number>().Int64Value();
}

// ---- delivering sample buffers --------------------------------------------------------------

// Hands `sample` (owned, released here) to the stream's output on that output's queue, as
// ScreenCaptureKit delivers it: an output that has gone is not called.
std::expected<void, std::string> deliver(int64_t stream_id, NSInteger queue_type, NSInteger type,
                                         CMSampleBufferRef sample) {
  // Ownership of the sample moves into the lambda, which releases it after the handler returns or
  // is skipped. The release after the post covers a refused post, and so counts on a refused
  // lambda never running: exactly one of the two may happen.
  auto posted =
      macos_sim::post_to_stream_output(stream_id, queue_type, [sample, type](id stream, id output) {
        SEL selector = sel_registerName("stream:didOutputSampleBuffer:ofType:");
        // An output that does not implement the method is passed over quietly, and the delivery
        // still counts as posted.
        if (output != nullptr && class_respondsToSelector(object_getClass(output), selector)) {
          using Handler = void (*)(id, SEL, id, CMSampleBufferRef, NSInteger);
          // The lookup gives an untyped implementation pointer, so it has to be cast to the
          // method's exact signature before the call. A mismatch here would pass the arguments
          // wrongly without a compile error.
          auto handler = reinterpret_cast<Handler>(
              reinterpret_cast<void (*)()>(objc_msg_lookup(output, selector)));
          handler(output, selector, stream, sample, type);
        }
        CFRelease(sample);
      });
  if (!posted) CFRelease(sample);
  return posted;
}

// Also false when the stream is unknown, so callers cannot tell that from a stream without this
// output.
bool has_output(int64_t stream_id, NSInteger type) {
  auto info = macos_sim::stream_info(stream_id);
  if (!info) return false;
  for (NSInteger output : info->outputs) {
    if (output == type) return true;
  }
  return false;
}

// Default presentation times count per stream from its first pushed buffer.
class SampleClock {
 public:
  // Reserves `count` consecutive numbers and answers the first. A stream seen for the first time
  // starts at 0, as the map creates its entry zeroed: pushes of 3 and then 2 frames get 0 and 3.
  // Reserving the whole range under the lock keeps overlapping pushes from sharing a number.
  int64_t take(int64_t stream_id, uint32_t count) {
    std::lock_guard guard(lock_);
    int64_t& next = next_[stream_id];
    int64_t first = next;
    next += count;
    return first;
  }
  void clear() {
    std::lock_guard guard(lock_);
    next_.clear();
  }

 private:
  std::mutex lock_;
  std::map<int64_t, int64_t> next_;
};

// Allocated once and never deleted, so the clock stays usable for threads still running while the
// process exits. It counts video frames, while audio_clock() counts whole audio buffers.
SampleClock& video_clock() {
  static auto* clock = new SampleClock;
  return *clock;
}

SampleClock& audio_clock() {
  static auto* clock = new SampleClock;
  return *clock;
}

void clear_clocks() {
  video_clock().clear();
  audio_clock().clear();
}

// Runs a delivery job off the JavaScript thread and settles a promise with its outcome: the
// number the job answers (frames delivered), or undefined when it answers none.
class DeliveryWorker : public Napi::AsyncWorker {
 public:
  using Job = std::function<std::expected<std::optional<uint32_t>, std::string>()>;

  DeliveryWorker(Napi::Env env, Job job)
      : Napi::AsyncWorker(env),
        deferred_(Napi::Promise::Deferred::New(env)),
        job_(std::move(job)) {}

  Napi::Promise promise() const { return deferred_.Promise(); }

  // Runs on a pool thread, where JavaScript values must not be touched. The outcome is therefore
  // parked in result_ or by SetError(), which decides whether OnOK() or OnError() later runs on
  // the JavaScript thread.
  void Execute() override {
    if (auto done = job_(); !done) {
      SetError(done.error());
    } else {
      result_ = *done;
    }
  }
  void OnOK() override {
    deferred_.Resolve(result_ ? Napi::Value(Napi::Number::New(Env(), *result_))
                              : Env().Undefined());
  }
  void OnError(const Napi::Error& error) override { deferred_.Reject(error.Value()); }

 private:
  Napi::Promise::Deferred deferred_;
  Job job_;
  std::optional<uint32_t> result_;
};

Napi::Value start_delivery(Napi::Env env, DeliveryWorker::Job job) {
  // The worker deletes itself once OnOK() or OnError() has run, so nothing here frees it. The
  // promise is fetched before queueing to keep from using the pointer after handing it over.
  auto* worker = new DeliveryWorker(env, std::move(job));
  Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

// Holds only C++ values, so the job can use it off the JavaScript thread. A given pts is used for
// each of the `count` frames; without one, the time follows from first_frame.
struct VideoPush {
  int64_t stream_id = 0;
  macos_sim::PixelBufferSpec pixels;
  bool ready = true;
  bool image = true;
  std::optional<CMTime> pts;
  NSInteger type = SCREEN_OUTPUT;
  uint32_t count = 1;
  int64_t first_frame = 0;
};

std::string unmade_frame(const macos_sim::PixelBufferSpec& pixels) {
  return "pushVideo cannot make a " + std::to_string(pixels.width) + "x" +
         std::to_string(pixels.height) + " pixel buffer of " + code_text(pixels.format);
}

// How long a pushed frame waits for a free surface of its stream's pool before it is given up.
constexpr std::chrono::seconds FRAME_SURFACE_WAIT{2};

// The pushed frame as its stream renders it. ScreenCaptureKit renders nothing while every
// surface of the stream's pool is held, so the frame waits until one is let go; null when none
// is within FRAME_SURFACE_WAIT.
std::expected<CVPixelBufferRef, std::string> render_pushed_frame(const VideoPush& push) {
  // The deadline is set anew for each frame, so a push of 5 frames that never finds a free surface
  // takes about 10 seconds to give up.
  const auto give_up = std::chrono::steady_clock::now() + FRAME_SURFACE_WAIT;
  while (true) {
    auto rendered = macos_sim::render_stream_frame(push.stream_id, push.pixels);
    if (rendered) return *rendered;
    if (rendered.error() == macos_sim::RenderRefusal::NoLiveStream) {
      return std::unexpected("no live stream with id " + std::to_string(push.stream_id));
    }
    if (rendered.error() == macos_sim::RenderRefusal::LayoutRefused) {
      return std::unexpected(unmade_frame(push.pixels));
    }
    // What is left is a refusal for want of a surface, which waiting may cure, but only while the
    // stream runs. Checking the state in each round ends the wait early if the stream is stopped
    // meanwhile.
    auto info = macos_sim::stream_info(push.stream_id);
    if (!info || info->state != macos_sim::StreamState::Running) {
      return std::unexpected("stream " + std::to_string(push.stream_id) + " is not running");
    }
    if (std::chrono::steady_clock::now() >= give_up) return nullptr;
    // Freed surfaces are found by polling; the short sleep keeps the loop from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Answers the number of frames delivered: a frame that found no free surface in time is not.
std::expected<std::optional<uint32_t>, std::string> push_video_now(VideoPush push) {
  // Another output type (a test's unknown one) still travels on the screen output's queue.
  const NSInteger queue_type = has_output(push.stream_id, push.type) ? push.type : SCREEN_OUTPUT;
  uint32_t delivered = 0;
  for (uint32_t i = 0; i < push.count; ++i) {
    // The number advances for skipped frames too, so a frame given up on leaves a gap in the
    // default times. If the middle one of 3 new frames finds no surface, the others carry 0/60 and
    // 2/60 and the answer is 2.
    const int64_t frame = push.first_frame + i;
    // Stays null when the push asked for no image, and the sample is then made without one.
    // CVPixelBufferRelease accepts null, so the release below needs no check.
    CVPixelBufferRef image = nullptr;
    if (push.image) {
      push.pixels.pattern_phase = static_cast<uint32_t>(frame);
      // Only surface-backed frames come from the stream's pool and can be held up by it. The
      // others are made directly, so failing to make one is an error and not a skip.
      if (push.pixels.iosurface) {
        auto rendered = render_pushed_frame(push);
        if (!rendered) return std::unexpected(rendered.error());
        if (*rendered == nullptr) continue;
        image = *rendered;
      } else {
        image = macos_sim::make_pixel_buffer(push.pixels);
        if (image == nullptr) return std::unexpected(unmade_frame(push.pixels));
      }
    }
    CMTime pts = push.pts.value_or(CMTime{frame, DEFAULT_VIDEO_TIMESCALE, kCMTimeFlags_Valid, 0});
    CMSampleBufferRef sample = macos_sim::make_video_sample_buffer({image, pts, push.ready});
    // Drops this function's own reference before delivery; from here on the image lives only as
    // long as the sample keeps it.
    CVPixelBufferRelease(image);
    if (auto posted = deliver(push.stream_id, queue_type, push.type, sample); !posted) {
      // Frames posted before the failure are not taken back; the promise rejects without telling
      // how many there were.
      return std::unexpected(posted.error());
    }
    ++delivered;
  }
  // Waiting for the queue here makes the promise settle after the posted frames have been worked
  // off, not merely after they were queued.
  macos_sim::wait_stream_output_drained(push.stream_id, queue_type);
  return delivered;
}

Napi::Value push_video(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto stream_id = stream_id_of(info[0]);
  if (!stream_id) return throw_type_error(env, "pushVideo expects a stream id");
  OptionReader options(env, info[1], "pushVideo");
  VideoPush push;
  push.stream_id = *stream_id;
  push.pixels.format =
      options.code("format").value_or(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
  push.pixels.width = options.count("width", 0);
  push.pixels.height = options.count("height", 0);
  if (auto planes = options.number("planes"))
    push.pixels.plane_count = static_cast<size_t>(*planes);
  push.pixels.iosurface = options.boolean("iosurface", true);
  push.pixels.lock_fails = options.boolean("lockFails", false);
  push.ready = options.boolean("ready", true);
  push.image = options.boolean("image", true);
  push.pts = options.time("pts");
  push.type = static_cast<NSInteger>(options.number("type", SCREEN_OUTPUT));
  push.count = options.count("count", 1);
  // Checked before the clock is touched, so a rejected call uses up no frame numbers.
  if (!options.ok()) return options.throw_failure();
  // Numbers are taken here and not in the job, so they follow the order of the JavaScript calls
  // even if the workers run in another order.
  push.first_frame = video_clock().take(push.stream_id, push.count);
  return start_delivery(env, [push] { return push_video_now(push); });
}

struct AudioPush {
  int64_t stream_id = 0;
  macos_sim::AudioSampleSpec spec;
  bool default_pts = true;
  uint32_t count = 1;
  int64_t first_buffer = 0;
};

// The range check comes before the cast because converting an out-of-range double to an integer is
// undefined. A rate of 44100.5 gives 44100; 0, NaN or an oversized rate gives 48000.
CMTimeScale audio_timescale(double sample_rate) {
  if (sample_rate >= 1 && sample_rate <= INT32_MAX) return static_cast<CMTimeScale>(sample_rate);
  return 48000;
}

std::expected<std::optional<uint32_t>, std::string> push_audio_now(AudioPush push) {
  for (uint32_t i = 0; i < push.count; ++i) {
    // The clock counts buffers, so it is multiplied by the frames in each one: buffer 2 of 1024
    // frames at 48000 starts at 2048/48000.
    if (push.default_pts) {
      push.spec.pts = CMTime{(push.first_buffer + i) * push.spec.frames,
                             audio_timescale(push.spec.sample_rate), kCMTimeFlags_Valid, 0};
    }
    CMSampleBufferRef sample = macos_sim::make_audio_sample_buffer(push.spec);
    if (auto delivered = deliver(push.stream_id, AUDIO_OUTPUT, AUDIO_OUTPUT, sample); !delivered) {
      return std::unexpected(delivered.error());
    }
  }
  macos_sim::wait_stream_output_drained(push.stream_id, AUDIO_OUTPUT);
  // No count is reported: audio takes no surfaces, so no buffer is skipped, and the promise
  // resolves with undefined.
  return std::nullopt;
}

// An absent key answers none, while an empty array answers an empty list, so the sample maker can
// tell the two apart.
std::optional<std::vector<std::vector<uint8_t>>> read_buffers(OptionReader& options) {
  auto value = options.get("buffers");
  if (!value) return std::nullopt;
  if (!value->IsArray()) {
    options.fail("pushAudio expects buffers to be an array of Uint8Array");
    return std::nullopt;
  }
  auto array = value->As<Napi::Array>();
  std::vector<std::vector<uint8_t>> buffers;
  for (uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value element = array.Get(i);
    if (!element.IsTypedArray() ||
        element.As<Napi::TypedArray>().TypedArrayType() != napi_uint8_array) {
      options.fail("pushAudio expects buffers to be an array of Uint8Array");
      return std::nullopt;
    }
    auto bytes = element.As<Napi::Uint8Array>();
    // The bytes are copied because the job runs later on another thread, when the script may have
    // changed or dropped the array. Data() already includes the view's offset into its
    // ArrayBuffer.
    buffers.emplace_back(bytes.Data(), bytes.Data() + bytes.ByteLength());
  }
  return buffers;
}

Napi::Value push_audio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto stream_id = stream_id_of(info[0]);
  if (!stream_id) return throw_type_error(env, "pushAudio expects a stream id");
  OptionReader options(env, info[1], "pushAudio");
  AudioPush push;
  push.stream_id = *stream_id;
  auto& spec = push.spec;
  spec.frames = options.count("frames", 1024);
  spec.sample_rate = options.number("sampleRate", 48000);
  spec.channels = options.count("channels", 2);
  spec.format_id = options.code("formatId").value_or(kAudioFormatLinearPCM);
  spec.flags = options.count("flags", kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved);
  spec.bits_per_channel = options.count("bitsPerChannel", 32);
  spec.description = options.boolean("description", true);
  spec.buffers = read_buffers(options);
  spec.list_status = options.status("listStatus").value_or(0);
  // Assigned only when the key is present, so an explicit 0 stays distinct from leaving it out.
  if (options.get("numberBuffers")) spec.number_buffers = options.count("numberBuffers", 0);
  // An explicit time turns off the per-buffer times, so all `count` buffers carry this same pts.
  if (auto pts = options.time("pts")) {
    spec.pts = *pts;
    push.default_pts = false;
  }
  spec.ready = options.boolean("ready", true);
  push.count = options.count("count", 1);
  if (!options.ok()) return options.throw_failure();
  push.first_buffer = audio_clock().take(push.stream_id, push.count);
  return start_delivery(env, [push] { return push_audio_now(push); });
}

// ---- generators -----------------------------------------------------------------------------

struct GeneratorSettings {
  // These defaults stand wherever the stream's configuration has no usable value.
  size_t width = 1920;
  size_t height = 1080;
  OSType format = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  double fps = 60;
  bool audio = false;
  double sample_rate = 48000;
  uint32_t channels = 2;
};

// At 48000 Hz a buffer lasts about 21.3 ms, which sets the pace of audio production.
constexpr uint32_t GENERATOR_AUDIO_FRAMES = 1024;
constexpr double TONE_HZ = 440;

// A stream's own production of frames (moving pattern) and audio (a tone) at its configured
// size and rate, until stopped or until the stream no longer runs.
class Generator {
 public:
  Generator(int64_t stream_id, GeneratorSettings settings)
      : stream_id_(stream_id), settings_(settings), thread_([this] { run(); }) {}

  // Blocks until the thread ends, which can include waiting for a handler still busy with the last
  // sample. It must therefore not run on that output's own queue, or each would wait for the
  // other.
  ~Generator() {
    {
      // Setting the flag under the lock closes the gap between the thread testing it and going to
      // sleep; otherwise the notification could fall in between and be lost until the next due
      // time.
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void run() {
    // Due times are computed from this fixed start and not from the previous frame, so small
    // delays do not add up: at 60 fps frame 90 is due 1.5 s in, however late frame 89 was.
    const auto start = Clock::now();
    const auto frame_interval = std::chrono::duration<double>(1.0 / settings_.fps);
    const auto audio_interval =
        std::chrono::duration<double>(GENERATOR_AUDIO_FRAMES / settings_.sample_rate);
    int64_t frames = 0;
    int64_t audio_buffers = 0;
    while (true) {
      auto next_frame =
          start + std::chrono::duration_cast<Clock::duration>(frame_interval * frames);
      auto next_audio =
          start + std::chrono::duration_cast<Clock::duration>(audio_interval * audio_buffers);
      auto wake_at = settings_.audio ? std::min(next_frame, next_audio) : next_frame;
      {
        std::unique_lock guard(lock_);
        // True only when stopping; reaching the due time answers false and goes on. The flag is
        // tested even if the due time has passed, so a generator running late still stops.
        if (wake_.wait_until(guard, wake_at, [this] { return stopping_; })) return;
      }
      const auto now = Clock::now();
      // The next number is at least one higher, or the one due at `now` if that is further on. At
      // 60 fps, frame 3 handled at 170 ms is followed by frame 10, since 170 / 16.67 is 10.2.
      if (now >= next_frame) {
        if (!produce_frame(frames)) return;
        // A slow handler makes the generator skip frames rather than build a backlog.
        frames = std::max(frames + 1, static_cast<int64_t>((now - start) / frame_interval));
      }
      // Audio is not skipped as frames are: the count goes up by one, and late buffers follow one
      // after another until they catch up, which keeps the tone unbroken.
      if (settings_.audio && now >= next_audio) {
        if (!produce_audio(audio_buffers)) return;
        ++audio_buffers;
      }
    }
  }

  // False once the stream has stopped for good.
  bool keeps_going(const std::expected<void, std::string>& delivered) const {
    // A refused delivery is not final while the stream is still to start, so a generator may be
    // started ahead of its stream. In any other state a refusal ends the thread.
    if (delivered) return true;
    auto info = macos_sim::stream_info(stream_id_);
    return info && info->alive &&
           (info->state == macos_sim::StreamState::Created ||
            info->state == macos_sim::StreamState::Starting);
  }

  // A frame that finds every surface of the stream's pool held is skipped, as
  // ScreenCaptureKit renders nothing then.
  bool produce_frame(int64_t frame) {
    macos_sim::PixelBufferSpec spec;
    spec.format = settings_.format;
    spec.width = settings_.width;
    spec.height = settings_.height;
    spec.pattern_phase = static_cast<uint32_t>(frame);
    auto image = macos_sim::render_stream_frame(stream_id_, spec);
    // Only a lack of free surfaces keeps the generator going; any other refusal ends its thread.
    // The object then stays in generators() until it is stopped or replaced.
    if (!image) return image.error() == macos_sim::RenderRefusal::NoFreeSurface;
    // A time's scale is a whole number, so 29.97 fps is stamped in units of 1/30 although frames
    // are paced at the exact rate. The minimum of 1 fps checked in start_generator() keeps the
    // scale from being 0.
    auto timescale = static_cast<CMTimeScale>(std::lround(settings_.fps));
    CMSampleBufferRef sample = macos_sim::make_video_sample_buffer(
        {*image, CMTime{frame, timescale, kCMTimeFlags_Valid, 0}, true});
    CVPixelBufferRelease(*image);
    auto delivered = deliver(stream_id_, SCREEN_OUTPUT, SCREEN_OUTPUT, sample);
    // Waiting for the queue after each sample keeps the generator from piling up work behind a
    // slow handler.
    if (delivered) macos_sim::wait_stream_output_drained(stream_id_, SCREEN_OUTPUT);
    return keeps_going(delivered);
  }

  bool produce_audio(int64_t buffer) {
    macos_sim::AudioSampleSpec spec;
    spec.frames = GENERATOR_AUDIO_FRAMES;
    spec.sample_rate = settings_.sample_rate;
    spec.channels = settings_.channels;
    // The sine is computed from the sample's position since the generator started, so its phase
    // carries over from buffer to buffer. Restarting at 0 each time would make a jump at each
    // boundary.
    const int64_t first = buffer * GENERATOR_AUDIO_FRAMES;
    std::vector<float> samples(GENERATOR_AUDIO_FRAMES);
    for (uint32_t i = 0; i < GENERATOR_AUDIO_FRAMES; ++i) {
      double t = static_cast<double>(first + i) / settings_.sample_rate;
      samples[i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * TONE_HZ * t));
    }
    // Each channel gets its own copy of the same samples, one buffer per channel: 1024 floats make
    // 4096 bytes.
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
    spec.buffers = std::vector<std::vector<uint8_t>>(
        settings_.channels, std::vector<uint8_t>(bytes, bytes + samples.size() * sizeof(float)));
    spec.pts = CMTime{first, audio_timescale(settings_.sample_rate), kCMTimeFlags_Valid, 0};
    CMSampleBufferRef sample = macos_sim::make_audio_sample_buffer(spec);
    auto delivered = deliver(stream_id_, AUDIO_OUTPUT, AUDIO_OUTPUT, sample);
    if (delivered) macos_sim::wait_stream_output_drained(stream_id_, AUDIO_OUTPUT);
    return keeps_going(delivered);
  }

  const int64_t stream_id_;
  const GeneratorSettings settings_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by lock_
  // Must stay the last member: members are constructed in order of declaration, and run() uses the
  // lock, the condition and the flag as soon as the thread starts.
  std::thread thread_;
};

std::mutex& generators_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Guarded by generators_lock().
std::map<int64_t, std::unique_ptr<Generator>>& generators() {
  static auto* running = new std::map<int64_t, std::unique_ptr<Generator>>;
  return *running;
}

// Takes the generator out of the map under the lock but leaves destroying it to the caller, after
// the lock is released. Destroying joins the thread, which would otherwise hold up all other users
// of the map. Null when the stream has none.
std::unique_ptr<Generator> take_generator(int64_t stream_id) {
  std::lock_guard guard(generators_lock());
  auto node = generators().extract(stream_id);
  return node ? std::move(node.mapped()) : nullptr;
}

void stop_all_generators(void*) {
  // Declared outside the inner block so that the generators are destroyed, and their threads
  // joined, after the guard is gone.
  std::map<int64_t, std::unique_ptr<Generator>> stopping;
  {
    std::lock_guard guard(generators_lock());
    stopping.swap(generators());
  }
}

GeneratorSettings configured_settings(const macos_sim::StreamInfo& stream) {
  GeneratorSettings settings;
  // Entries are applied in order, so a later one for the same selector wins. One with another type
  // or a value not above 0 is passed over.
  for (const auto& entry : stream.config) {
    const auto* number = std::get_if<int64_t>(&entry.value);
    if (entry.selector == "setWidth:" && number && *number > 0) {
      settings.width = static_cast<size_t>(*number);
    } else if (entry.selector == "setHeight:" && number && *number > 0) {
      settings.height = static_cast<size_t>(*number);
    } else if (entry.selector == "setPixelFormat:" && number &&
               *number == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
      // The only format taken over from the configuration; with any other, the generator keeps its
      // video-range default.
      settings.format = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    } else if (entry.selector == "setSampleRate:" && number && *number > 0) {
      settings.sample_rate = static_cast<double>(*number);
    } else if (entry.selector == "setChannelCount:" && number && *number > 0) {
      settings.channels = static_cast<uint32_t>(*number);
    } else if (const auto* interval = std::get_if<CMTime>(&entry.value);
               entry.selector == "setMinimumFrameInterval:" && interval && interval->value > 0 &&
               interval->timescale > 0) {
      // The rate is the inverse of the interval: {1, 30} gives 30 fps, and {1001, 30000} about
      // 29.97.
      settings.fps =
          static_cast<double>(interval->timescale) / static_cast<double>(interval->value);
    }
  }
  return settings;
}

Napi::Value start_generator(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto stream_id = stream_id_of(info[0]);
  if (!stream_id) return throw_type_error(env, "startGenerator expects a stream id");
  auto stream = macos_sim::stream_info(*stream_id);
  if (!stream || !stream->alive) {
    Napi::Error::New(env, "startGenerator: no live stream " + std::to_string(*stream_id))
        .ThrowAsJavaScriptException();
    return env.Undefined();
  }
  OptionReader options(env, info[1], "startGenerator");
  GeneratorSettings settings = configured_settings(*stream);
  if (auto fps = options.number("fps")) settings.fps = *fps;
  // Asking for audio on a stream without an audio output is no error; it just stays off. The
  // outputs are looked at only here, so one added later needs the generator started again.
  settings.audio = options.boolean("audio", false) && has_output(*stream_id, AUDIO_OUTPUT);
  if (!options.ok()) return options.throw_failure();
  // Applies to a rate taken from the stream's configuration too: an interval of 2 s gives 0.5 fps
  // and throws unless the fps option overrides it. The negated form also refuses NaN.
  if (!(settings.fps >= 1 && settings.fps <= 240)) {
    return throw_type_error(env, "startGenerator expects fps from 1 to 240");
  }
  // The old generator is fully stopped before the new one is built, so two never produce for the
  // same stream at once. The new one counts its frames from 0 again.
  auto previous = take_generator(*stream_id);
  previous.reset();
  auto generator = std::make_unique<Generator>(*stream_id, settings);
  std::lock_guard guard(generators_lock());
  generators()[*stream_id] = std::move(generator);
  return env.Undefined();
}

Napi::Value stop_generator(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto stream_id = stream_id_of(info[0]);
  if (!stream_id) return throw_type_error(env, "stopGenerator expects a stream id");
  // Returns once the thread has ended, so the generator posts nothing after this call. With no
  // generator running it does nothing.
  take_generator(*stream_id).reset();
  return env.Undefined();
}

// ---- compression and failures ---------------------------------------------------------------

// The codecs the simulated VideoToolbox encodes, by their four-character codes. Any other
// codec is refused before the scenario is consulted, so a status for one could never show.
std::optional<CMVideoCodecType> known_codec(const std::string& name) {
  if (name == "avc1") return kCMVideoCodecType_H264;
  if (name == "hvc1") return kCMVideoCodecType_HEVC;
  return std::nullopt;
}

std::optional<CMVideoCodecType> read_codec(OptionReader& options, const std::string& name) {
  auto codec = known_codec(name);
  // The name has the right type but an unknown value, so this surfaces as a RangeError, unlike the
  // TypeErrors for malformed options.
  if (!codec) options.fail("unknown codec: " + name, OptionReader::Failure::OutOfRange);
  return codec;
}

std::map<CMVideoCodecType, OSStatus> read_codec_statuses(OptionReader& options, const char* key) {
  std::map<CMVideoCodecType, OSStatus> statuses;
  auto value = options.get(key);
  if (!value) return statuses;
  if (!value->IsObject()) {
    options.fail(std::string("setCompression expects ") + key + " to be {codec: status}");
    return statuses;
  }
  auto object = value->As<Napi::Object>();
  Napi::Array names = object.GetPropertyNames();
  for (uint32_t i = 0; i < names.Length(); ++i) {
    std::string name = names.Get(i).ToString().Utf8Value();
    auto codec = read_codec(options, name);
    // The part read so far is returned, but the recorded failure makes set_compression() throw
    // before using it.
    if (!codec) return statuses;
    Napi::Value status = object.Get(name);
    if (!status.IsNumber()) {
      options.fail(std::string("setCompression expects ") + key + " to be {codec: status}");
      return statuses;
    }
    statuses[*codec] = status.As<Napi::Number>().Int32Value();
  }
  return statuses;
}

std::set<CMVideoCodecType> read_codecs(OptionReader& options, const char* key) {
  std::set<CMVideoCodecType> codecs;
  auto value = options.get(key);
  if (!value) return codecs;
  const std::string complaint =
      std::string("setCompression expects ") + key + " to be an array of codecs";
  if (!value->IsArray()) {
    options.fail(complaint);
    return codecs;
  }
  auto array = value->As<Napi::Array>();
  for (uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value name = array.Get(i);
    if (!name.IsString()) {
      options.fail(complaint);
      return codecs;
    }
    auto codec = read_codec(options, name.As<Napi::String>().Utf8Value());
    if (!codec) return codecs;
    codecs.insert(*codec);
  }
  return codecs;
}

Napi::Value set_compression(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  OptionReader options(env, info[0], "setCompression");
  // Built from nothing on each call, so a key left out is passed on as empty and is not merged
  // with an earlier scenario.
  macos_sim::CompressionScenario scenario;
  scenario.create = read_codec_statuses(options, "create");
  scenario.prepare = read_codec_statuses(options, "prepare");
  scenario.no_session = read_codecs(options, "noSession");
  if (!options.ok()) return options.throw_failure();
  macos_sim::set_compression(scenario);
  return env.Undefined();
}

Napi::Value compression_requests(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto requests = macos_sim::compression_requests();
  auto array = Napi::Array::New(env, requests.size());
  for (uint32_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    auto record = Napi::Object::New(env);
    record.Set("codec", code_text(request.codec));
    record.Set("width", request.width);
    record.Set("height", request.height);
    // Left undefined when the request said nothing about hardware, which keeps that apart from an
    // explicit false.
    record.Set("requireHardware", request.require_hardware ? Napi::Value(Napi::Boolean::New(
                                                                 env, *request.require_hardware))
                                                           : env.Undefined());
    array.Set(i, record);
  }
  return array;
}

Napi::Value inject_failures(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  OptionReader options(env, info[0], "injectFailures");
  macos_sim::MediaFailures failures;
  // The key is tested first so that the field stays unset when absent. The statuses below are
  // likewise optional, so an explicit 0 differs from no injection.
  if (options.get("surfaceCreateNth")) {
    failures.surface_create_nth = options.count("surfaceCreateNth", 0);
  }
  failures.surface_lock = options.status("surfaceLock");
  failures.surface_unlock = options.status("surfaceUnlock");
  failures.transfer_session_create = options.status("transferSessionCreate");
  failures.transfer = options.status("transfer");
  failures.create_with_iosurface = options.status("createWithIOSurface");
  if (!options.ok()) return options.throw_failure();
  macos_sim::inject_failures(failures);
  return env.Undefined();
}

}  // namespace

void register_media(Napi::Env env, Napi::Object exports) {
  exports.Set("pushVideo", Napi::Function::New(env, push_video, "pushVideo"));
  exports.Set("pushAudio", Napi::Function::New(env, push_audio, "pushAudio"));
  exports.Set("startGenerator", Napi::Function::New(env, start_generator, "startGenerator"));
  exports.Set("stopGenerator", Napi::Function::New(env, stop_generator, "stopGenerator"));
  exports.Set("setCompression", Napi::Function::New(env, set_compression, "setCompression"));
  exports.Set("compressionRequests",
              Napi::Function::New(env, compression_requests, "compressionRequests"));
  exports.Set("injectFailures", Napi::Function::New(env, inject_failures, "injectFailures"));
  register_frame_sink(env, exports);
  // Generators must not outlive the environment that started them.
  napi_add_env_cleanup_hook(env, stop_all_generators, nullptr);
  // The static initializer adds the hook once per process, even if several environments load the
  // addon and each calls this function.
  static const bool clocks_hooked = (macos_sim::add_reset_hook(clear_clocks), true);
  (void)clocks_hooked;
}
