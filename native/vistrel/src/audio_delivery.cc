/*
 * Carries captured audio from CoreMedia sample buffers to a JavaScript callback through a pool of
 * reusable slots. On the capture side, deliver_audio_sample_buffer() works out the layout, leases
 * a slot, copies the bytes and header into it and sends it on as the message payload.
 * build_audio_callback_args() later turns that payload into six callback arguments, lending the
 * slot's memory to a Buffer where the host allows it. Each slot has one owner at a time, and every
 * path that gives up returns it to the pool.
 */
#include "audio_delivery.h"

#include <CoreAudio/CoreAudioTypes.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>

#include "callbacks.h"
#include "capture.h"
#include "objc.h"
#include "video_delivery.h"

namespace vistrel {
namespace {

constexpr uint32_t MAX_AUDIO_BUFFERS = 8;
// What CoreMedia is told the list can hold: room for MAX_AUDIO_BUFFERS buffers.
constexpr size_t AUDIO_BUFFER_LIST_BYTES = 144;

// AudioBufferList declares a single trailing buffer, so the byte array supplies the room for more.
// On a 64-bit platform eight buffers need 8 + 8 * 16 = 136 bytes, which fits in 144.
union AudioBufferListStorage {
  AudioBufferList list;
  std::byte bytes[AUDIO_BUFFER_LIST_BYTES];
};
static_assert(sizeof(AudioBufferListStorage) == AUDIO_BUFFER_LIST_BYTES);
static_assert(offsetof(AudioBufferList, mBuffers) + MAX_AUDIO_BUFFERS * sizeof(AudioBuffer) <=
              AUDIO_BUFFER_LIST_BYTES);

struct AudioLayout {
  AudioSampleFormat format;
  uint32_t sample_rate_hz;
  uint32_t channels;
};

// Only three layouts get a name of their own. Bits outside the tested flags, such as packed, do
// not matter. For 16 bits the signed flag must be set and the non-interleaved one clear, so planar
// 16-bit audio is reported as Other.
AudioSampleFormat sample_format(const AudioStreamBasicDescription& description) {
  const AudioFormatFlags flags = description.mFormatFlags;
  if (description.mBitsPerChannel == 32 && (flags & kAudioFormatFlagIsFloat) != 0) {
    return (flags & kAudioFormatFlagIsNonInterleaved) != 0 ? AudioSampleFormat::Float32Planar
                                                           : AudioSampleFormat::Float32Interleaved;
  }
  const AudioFormatFlags layout_flags =
      flags & (kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsNonInterleaved);
  if (description.mBitsPerChannel == 16 && layout_flags == kAudioFormatFlagIsSignedInteger) {
    return AudioSampleFormat::Int16Interleaved;
  }
  return AudioSampleFormat::Other;
}

// Saturating, truncating; NaN and negative rates give 0.
uint32_t rate_to_u32(double rate) {
  // Written as a negation so that NaN, which fails every comparison, also ends here.
  if (!(rate > 0)) return 0;
  // Converting a double that is out of range to an integer is undefined, so large rates are capped
  // before the cast. A rate of 44100.9 becomes 44100.
  if (rate >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(rate);
}

// Prefers what the buffer says about itself and falls back to the configured values field by
// field: a description with rate 0 and 2 channels gives the configured rate and 2 channels. Audio
// that is not linear PCM is still delivered, marked Other.
AudioLayout audio_layout(const CaptureInner& inner, CMSampleBufferRef sample_buffer) {
  const uint32_t configured_rate = inner.audio_rate_hz.load(std::memory_order_relaxed);
  const uint32_t configured_channels = inner.audio_channel_count.load(std::memory_order_relaxed);
  if (CMFormatDescriptionRef description = CMSampleBufferGetFormatDescription(sample_buffer)) {
    // `basic` points into the description, so the description is held until its fields have been
    // read.
    const auto held = objc::Retained<CMFormatDescriptionRef>::retain(description);
    const AudioStreamBasicDescription* basic =
        CMAudioFormatDescriptionGetStreamBasicDescription(description);
    if (basic != nullptr && basic->mFormatID == kAudioFormatLinearPCM) {
      const uint32_t rate = rate_to_u32(basic->mSampleRate);
      return AudioLayout{
          .format = sample_format(*basic),
          .sample_rate_hz = rate != 0 ? rate : configured_rate,
          .channels =
              basic->mChannelsPerFrame != 0 ? basic->mChannelsPerFrame : configured_channels,
      };
    }
  }
  return AudioLayout{AudioSampleFormat::Other, configured_rate, configured_channels};
}

// Appends every non-empty buffer of the sample buffer's list to `slot`; false drops the frame.
bool copy_audio_bytes(CMSampleBufferRef sample_buffer, PooledMacAudioFrame& slot) {
  AudioBufferListStorage storage{};
  // Owns the memory that the list's mData pointers refer to, so it must live until the copy loop
  // is done.
  objc::Retained<CMBlockBufferRef> block_buffer_out;
  const OSStatus status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
      sample_buffer, nullptr, &storage.list, AUDIO_BUFFER_LIST_BYTES, kCFAllocatorDefault,
      kCFAllocatorDefault, 0, block_buffer_out.InitializeInto());
  if (status != 0) return false;
  if (!block_buffer_out) NAPI_FAULT("assertion failed: !block_buffer_out.is_null()");
  const uint32_t count = storage.list.mNumberBuffers;
  if (count < 1 || count > MAX_AUDIO_BUFFERS) return false;
  const AudioBuffer* buffers = storage.list.mBuffers;
  for (uint32_t i = 0; i < count; ++i) {
    const AudioBuffer& buffer = buffers[i];
    if (buffer.mDataByteSize == 0 || buffer.mData == nullptr) continue;
    const std::span bytes(static_cast<const uint8_t*>(buffer.mData), buffer.mDataByteSize);
    // A buffer the slot refuses fails the whole frame, so a partly copied one is not sent.
    if (!slot.append(bytes)) return false;
  }
  return true;
}

// Sent for every buffer that finds the pool empty.
void send_pool_exhausted(CaptureInner& inner, uint32_t sample_rate_hz, uint32_t frames) {
  std::string capture_id = copy_capture_id(inner).value_or(std::string());
  auto state = inner.state.lock();
  // The state lock is held through the send, since the callback belongs to the state. Without a
  // state or a diagnostic callback the event is dropped silently.
  if (!state || (*state)->audio_diagnostic_callback == nullptr) return;
  send(inner, *(*state)->audio_diagnostic_callback,
       AudioDiagnosticMessage{AUDIO_POOL_EXHAUSTED, std::move(capture_id), sample_rate_hz, frames});
}

constexpr char BUFFER_FAILED[] = "Failed to create buffer slice from data";
constexpr char NUMBER_FAILED[] = "Failed to create audio frame argument";

// `hint` is the pointer that into_raw() produced. Rebuilding the frame from it and discarding the
// result ends the lease, so this must run exactly once per lease.
void finalize_slot(napi_env, void*, void* hint) {
  (void)PooledMacAudioFrame::from_raw(hint);
}

}  // namespace

void deliver_audio_sample_buffer(CaptureInner& inner, CMSampleBufferRef sample_buffer) {
  if (inner.callbacks_closing.load(std::memory_order_relaxed)) return;
  if (!inner.running.load(std::memory_order_relaxed)) return;
  if (!CMSampleBufferDataIsReady(sample_buffer)) return;
  const CMItemCount samples = CMSampleBufferGetNumSamples(sample_buffer);
  if (samples <= 0) return;
  const auto frames = static_cast<uint32_t>(samples);
  const int64_t pts_us = sample_buffer_pts_us(sample_buffer);
  // Worked out before a slot is requested, because the message about an empty pool reports the
  // sample rate too.
  const AudioLayout layout = audio_layout(inner, sample_buffer);

  std::optional<PooledMacAudioFrame> slot = inner.audio_frame_pool.try_acquire();
  if (!slot) {
    send_pool_exhausted(inner, layout.sample_rate_hz, frames);
    return;
  }
  // On failure `slot` goes out of scope and the lease returns to the pool.
  if (!copy_audio_bytes(sample_buffer, *slot)) return;
  slot->header() = AudioFrameHeader{
      .pts_us = pts_us,
      .format = layout.format,
      .sample_rate_hz = layout.sample_rate_hz,
      .channels = layout.channels,
      .frames = frames,
  };
  // The lease moves into the payload, which owns it from here on. Any return below therefore gives
  // the slot back when the payload is destroyed.
  AudioFramePayload payload{std::move(*slot)};
  slot.reset();

  // Held until send() returns, so the callback cannot be replaced under an exclusive lock
  // meanwhile, while several deliveries can still share it.
  std::shared_lock callback_lock(inner.audio_frame_callback.lock);
  if (inner.audio_frame_callback.value == nullptr) return;
  const AudioFrameHeader& header = payload.slot.header();
  // Zero gets this far only if both the buffer's description and the capture's configured value
  // gave none.
  if (header.sample_rate_hz == 0) NAPI_FAULT("assertion failed: self.sample_rate_hz > 0");
  if (header.channels == 0) NAPI_FAULT("assertion failed: self.channels > 0");
  // A refused message gives its slot back; napi_closing marks the capture closing in send().
  send(inner, *inner.audio_frame_callback.value, std::move(payload));
}

// Builds the arguments in the order rate, channels, frames, timestamp, format, buffer. The first
// failing host call ends the work with its error.
napi::Result<napi::CallbackArgs> build_audio_callback_args(napi_env env,
                                                           AudioFramePayload& payload) {
  // A copy: the slot, header included, may go back before the numbers are made.
  const AudioFrameHeader header = payload.slot.header();
  if (header.sample_rate_hz == 0) NAPI_FAULT("assertion failed: sample_rate_hz > 0");
  if (header.channels == 0) NAPI_FAULT("assertion failed: channels > 0");
  const napi::Functions& api = napi::fn();
  const size_t len = payload.slot.filled_len();

  napi_value buffer = nullptr;
  if (len == 0) {
    // Nothing for JavaScript to read: the slot goes back at once.
    { const PooledMacAudioFrame returned = std::move(payload.slot); }
    if (auto made = napi::check(api.napi_create_buffer_copy(env, 0, nullptr, nullptr, &buffer),
                                BUFFER_FAILED);
        !made) {
      return std::unexpected(std::move(made.error()));
    }
  } else {
    // Once the Buffer exists its finaliser ends the lease, when JavaScript collects it.
    void* data = payload.slot.as_mut_ptr();
    // The data pointer was read just above because the move empties payload.slot. From here the
    // raw lease has no automatic owner until the Buffer or from_raw() takes it.
    void* lease = std::move(payload.slot).into_raw();
    napi_status status =
        api.napi_create_external_buffer(env, len, data, finalize_slot, lease, &buffer);
    if (status != napi_ok) {
      // Still ours: it comes back at once, after the copy a host without external buffers takes.
      const PooledMacAudioFrame returned = PooledMacAudioFrame::from_raw(lease);
      // `returned` keeps the slot leased while its bytes are copied and releases it at the end of
      // this block. The new status replaces the refusal, so the check below judges the copy
      // instead.
      if (status == napi_no_external_buffers_allowed) {
        status = api.napi_create_buffer_copy(env, len, data, nullptr, &buffer);
      }
    }
    if (auto made = napi::check(status, BUFFER_FAILED); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }

  napi::CallbackArgs args(6);
  // Pairs of argument index and value. Indexes 3 and 5 are absent because the timestamp needs 64
  // bits and the Buffer already exists.
  const std::pair<size_t, uint32_t> numbers[] = {
      {0, header.sample_rate_hz},
      {1, header.channels},
      {2, header.frames},
      {4, static_cast<uint32_t>(header.format)},
  };
  for (const auto& [index, number] : numbers) {
    if (auto made = napi::check(api.napi_create_uint32(env, number, &args[index]), NUMBER_FAILED);
        !made) {
      // If the Buffer already holds the lease, an error here does not lose the slot: the finaliser
      // returns it on collection.
      return std::unexpected(std::move(made.error()));
    }
  }
  // JavaScript receives a Number, exact up to 2^53. In microseconds that covers about 285 years.
  if (auto made = napi::check(api.napi_create_int64(env, header.pts_us, &args[3]), NUMBER_FAILED);
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  args[5] = buffer;
  return args;
}

}  // namespace vistrel
