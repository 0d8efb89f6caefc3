// Stopping a capture: the stop promise body and the finaliser. Both take the sinks and the
// encoder attachment away before the stream, so a frame in flight finds nothing to deliver to,
// and neither holds a lock of the capture while it waits for ScreenCaptureKit.
#include <mutex>

#include "capture.h"
#include "completion.h"
#include "stream_source.h"

namespace vistrel {

namespace {

// The frame-sink side of both teardowns; each reference is dropped under its write lock.
void clear_sinks(CaptureInner& inner) {
  {
    std::unique_lock lock(inner.bus_sink.lock);
    inner.bus_sink.value.reset();
  }
  {
    std::unique_lock lock(inner.sink_handle.lock);
    inner.sink_handle.value.reset();
  }
}

struct StreamParts {
  objc::Retained<id> delegate;
  objc::Retained<id> stream;
  DispatchQueue sample_queue;
};

// Empties the stream fields and lets the state go. `running` is cleared with them, under the
// same lock as a start records its stream and sets it, so the two always agree. From then on
// the delegate ignores everything the stream still sends, the stop's own stream-stopped
// callback included.
StreamParts take_stream_parts(CaptureInner& inner, StateGuard state) {
  StreamParts parts{std::move(state->delegate), std::move(state->stream),
                    std::move(state->sample_queue)};
  inner.running.store(false);
  state.unlock();
  if (parts.delegate) source_ivars(parts.delegate.get())->stopped.store(true);
  return parts;
}

}  // namespace

napi::Result<void> stop_capture(CaptureInner& inner, uint64_t starts_before) {
  // A start called before this stop may still be on its way to recording its stream; once it
  // has recorded and asked the stream to start (or given up), what it recorded is stopped below.
  // A start already waiting for its start handler has settled: no wait then.
  inner.starts.wait_for_starts_before(starts_before);

  objc::AutoreleasePool pool;
  inner.running.store(false);
  if (auto capture_id = inner.capture_id.lock()) {
    **capture_id = std::nullopt;
  }
  clear_sinks(inner);
  // Detached while the write lock is held, so no frame can obtain the attachment afterwards.
  detach_encoder(inner);

  auto state = lock_state(inner);
  if (!state) return std::unexpected(state.error());
  StreamParts parts = take_stream_parts(inner, std::move(*state));
  if (parts.stream) {
    // Whatever ScreenCaptureKit answers, or not at all, the stream is let go.
    (void)await_stop(parts.stream.get(), COMPLETION_LIMIT_NS);
    parts.stream.reset();
  }
  parts.delegate.reset();
  parts.sample_queue.reset();
  return {};
}

void ScreenCapture::drop() {
  if (!inner) return;
  objc::AutoreleasePool pool;
  inner->running.store(false);
  clear_sinks(*inner);
  // Detached while the write lock is held, so no frame can obtain the attachment afterwards.
  vistrel::detach_encoder(*inner);

  // A poisoned state leaves the stream to the destruction of the CaptureInner.
  auto state = inner->state.lock();
  if (!state) return;
  // Not waiting here for a start in flight (this is the JavaScript thread, and the environment
  // may be going away): such a start finds the mark and stops its stream itself.
  (*state)->finalised = true;
  StreamParts parts = take_stream_parts(*inner, std::move(*state));
  if (parts.stream) {
    (void)await_stop(parts.stream.get(), COMPLETION_LIMIT_NS);
    parts.sample_queue.reset();
    parts.stream.reset();
  }
  parts.sample_queue.reset();
  parts.delegate.reset();
}

}  // namespace vistrel
