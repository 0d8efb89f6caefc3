/*
 * Takes each sample buffer a stream hands over, drops it when the source is stopped or its capture
 * is gone, and routes it by output type to the video or audio path. A ready, usable video frame
 * goes to the encoder ring first and then to one sink: the explicit handle when one is set,
 * otherwise the bus sink found through the capture id. Both sink routes tally the answer in
 * count_outcome. The video path holds its own pixel buffer reference until it returns, and a
 * further one is retained for the sink.
 */
#include "video_delivery.h"

#include <CoreVideo/CoreVideo.h>

#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "audio_delivery.h"
#include "capture.h"
#include "encoder_handoff.h"
#include "objc.h"
#include "objc_types.h"
#include "stream_source.h"

namespace vistrel {
namespace {

using kestav_screen_frame_bus::FrameSinkOutcome;
using kestav_screen_frame_bus::MacCvPixelBuffer;
using kestav_screen_frame_bus::NativeScreenFrameSinkHandleRef;
using kestav_screen_frame_bus::ScreenFrame;
using kestav_screen_frame_bus::ScreenFrameSink;

constexpr OSType FORMAT_420V = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
constexpr OSType FORMAT_420F = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
constexpr OSType FORMAT_BGRA = kCVPixelFormatType_32BGRA;

struct UsableFrame {
  uint32_t width;
  uint32_t height;
  OSType pixel_format;
};

// The two 4:2:0 formats need an even height and two planes, because their chroma plane has half
// the rows. BGRA is exempt: 1920x1081 passes as BGRA and is refused as 420v.
std::optional<UsableFrame> usable_frame(CVPixelBufferRef buffer) {
  const OSType format = CVPixelBufferGetPixelFormatType(buffer);
  if (format != FORMAT_420V && format != FORMAT_420F && format != FORMAT_BGRA) return std::nullopt;
  const auto width = static_cast<uint32_t>(CVPixelBufferGetWidth(buffer));
  const auto height = static_cast<uint32_t>(CVPixelBufferGetHeight(buffer));
  if (width == 0 || height == 0) return std::nullopt;
  if (format != FORMAT_BGRA && (height % 2 != 0 || CVPixelBufferGetPlaneCount(buffer) < 2)) {
    return std::nullopt;
  }
  return UsableFrame{width, height, format};
}

void count_outcome(CaptureInner& inner, FrameSinkOutcome outcome) {
  switch (outcome) {
    case FrameSinkOutcome::Accepted:
      inner.frames_accepted.fetch_add(1, std::memory_order_relaxed);
      return;
    case FrameSinkOutcome::Coalesced:
      inner.frames_coalesced.fetch_add(1, std::memory_order_relaxed);
      // exchange returns the old value, so one caller alone sends the diagnostic. Coalesced and
      // rejected frames share this flag: after a report of either kind, the other is only counted.
      if (!inner.sink_outcome_reported.exchange(true)) {
        emit_lifecycle_diagnostic(inner, COALESCED_DIAGNOSTIC);
      }
      return;
    case FrameSinkOutcome::Rejected:
      inner.frames_rejected.fetch_add(1, std::memory_order_relaxed);
      if (!inner.sink_outcome_reported.exchange(true)) {
        emit_lifecycle_diagnostic(inner, REJECTED_DIAGNOSTIC);
      }
      return;
  }
}

// Delivers through the explicit handle when one is set; false sends the frame to the bus. The
// read lock stays held across the sink call and its diagnostic, so a writer of the handle waits
// for the frame in flight.
bool deliver_to_handle(CaptureInner& inner, CVPixelBufferRef buffer, const UsableFrame& frame,
                       int64_t pts_us) {
  std::shared_lock handle_lock(inner.sink_handle.lock);
  if (inner.sink_handle.value == nullptr) return false;
  std::shared_ptr<NativeScreenFrameSinkHandleRef> handle = inner.sink_handle.value;
  // Starting from Rejected means that a handle which does not take pixel buffers, or a retain that
  // yields null, counts as a rejected frame. The function still returns true then, so the frame
  // does not fall through to the bus.
  FrameSinkOutcome outcome = FrameSinkOutcome::Rejected;
  if (handle->accepts_mac_cv_pixel_buffers()) {
    // This reference belongs to the sink whatever it answers.
    if (CVPixelBufferRef for_sink = CVPixelBufferRetain(buffer)) {
      outcome = handle->enqueue_mac_cv_pixel_buffer(for_sink, frame.width, frame.height,
                                                    frame.pixel_format, pts_us);
    }
  }
  count_outcome(inner, outcome);
  // Dropped while the read lock is still held, so a writer that gets the lock next finds no
  // reference left over from this frame.
  handle.reset();
  return true;
}

void deliver_to_bus(CaptureInner& inner, CVPixelBufferRef buffer, const UsableFrame& frame,
                    int64_t pts_us) {
  std::shared_ptr<ScreenFrameSink> sink = bus_sink_for(inner);
  if (sink == nullptr) {
    inner.frames_dropped_without_sink.fetch_add(1, std::memory_order_relaxed);
    // This flag is separate from sink_outcome_reported, so a capture that began without a sink can
    // still report its first coalesced or rejected frame later.
    if (!inner.no_sink_reported.exchange(true))
      emit_lifecycle_diagnostic(inner, NO_SINK_DIAGNOSTIC);
    return;
  }
  FrameSinkOutcome outcome = FrameSinkOutcome::Rejected;
  if (CVPixelBufferRef for_sink = CVPixelBufferRetain(buffer)) {
    outcome = sink->enqueue(ScreenFrame{
        MacCvPixelBuffer(for_sink, pts_us, frame.width, frame.height, frame.pixel_format)});
  }
  count_outcome(inner, outcome);
}

}  // namespace

int64_t pts_us_from_cmtime(CMTime time) {
  // Also keeps zero out of the division below; kCMTimeInvalid has timescale 0 and so gives 0.
  if (time.timescale <= 0) return 0;
  // The product can exceed 64 bits, hence the 128-bit step. For example, value 1001 at timescale
  // 30000 gives 1001000000 / 30000 = 33366 microseconds.
  const __int128 quotient = static_cast<__int128>(time.value) * 1'000'000 / time.timescale;
  if (quotient < 0) return 0;
  if (quotient > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(quotient);
}

int64_t sample_buffer_pts_us(CMSampleBufferRef sample_buffer) {
  return pts_us_from_cmtime(CMSampleBufferGetPresentationTimeStamp(sample_buffer));
}

void did_output_sample_buffer(id self, SEL, id, CMSampleBufferRef sample_buffer, NSInteger type) {
  SourceIvars* ivars = source_ivars(self);
  if (ivars->stopped.load(std::memory_order_relaxed)) return;
  // The shared pointer keeps the capture alive for the whole delivery, even if its other owners
  // let go meanwhile.
  std::shared_ptr<CaptureInner> inner = ivars->inner->lock();
  if (inner == nullptr) return;
  if (type == SCStreamOutputTypeScreen) {
    deliver_video_sample_buffer(*inner, sample_buffer);
  } else if (type == SCStreamOutputTypeAudio) {
    deliver_audio_sample_buffer(*inner, sample_buffer);
  }
}

void deliver_video_sample_buffer(CaptureInner& inner, CMSampleBufferRef sample_buffer) {
  if (inner.callbacks_closing.load(std::memory_order_relaxed)) return;
  if (!inner.running.load(std::memory_order_relaxed)) return;
  if (!CMSampleBufferDataIsReady(sample_buffer)) return;
  CVImageBufferRef image_buffer = CMSampleBufferGetImageBuffer(sample_buffer);
  if (image_buffer == nullptr) return;
  // Our own reference, given back on every way out.
  const auto buffer = objc::Retained<CVPixelBufferRef>::retain(image_buffer);
  // Checked before either consumer sees the frame, so an unusable one reaches neither the encoder
  // ring nor a sink and changes no counter.
  const std::optional<UsableFrame> frame = usable_frame(buffer.get());
  if (!frame) return;
  const int64_t pts_us = sample_buffer_pts_us(sample_buffer);

  submit_encoder_ring_frame(inner, buffer.get(), pts_us);
  if (!deliver_to_handle(inner, buffer.get(), *frame, pts_us)) {
    deliver_to_bus(inner, buffer.get(), *frame, pts_us);
  }
}

std::optional<std::string> copy_capture_id(CaptureInner& inner) {
  auto guard = inner.capture_id.lock();
  if (!guard) return std::nullopt;
  // Returning a copy frees the mutex before the caller goes on to ask the bus.
  return **guard;
}

std::shared_ptr<ScreenFrameSink> bus_sink_for(CaptureInner& inner) {
  {
    // The inner scope ends this read lock before the write lock below is taken; a shared_mutex
    // cannot be upgraded, and asking for both on one thread would deadlock.
    std::shared_lock cache_lock(inner.bus_sink.lock);
    if (inner.bus_sink.value != nullptr) return inner.bus_sink.value;
  }
  const std::optional<std::string> capture_id = copy_capture_id(inner);
  if (!capture_id) return nullptr;
  std::shared_ptr<ScreenFrameSink> sink = kestav_screen_frame_bus::get_sink(*capture_id);
  if (sink == nullptr) return nullptr;  // a miss is not cached
  // Two threads can both miss and both get here; the later store stays in the cache, and each
  // returns the sink it found itself.
  std::unique_lock cache_lock(inner.bus_sink.lock);
  inner.bus_sink.value = sink;
  return sink;
}

}  // namespace vistrel
