// KestavSCKScreenSource: the Objective-C object that is at once a stream's delegate and the
// receiver of its screen and audio output. It reaches its capture only through a weak reference,
// and a stopped flag cuts off every callback after stop, the finaliser or a failed start.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include <CoreMedia/CoreMedia.h>

#include "objc.h"
#include "objc_types.h"

namespace vistrel {

struct CaptureInner;

// The instance variable "ivars" of a KestavSCKScreenSource.
struct SourceIvars {
  std::weak_ptr<CaptureInner>* inner;  // owned; freed by dealloc
  std::atomic<bool> stopped;           // set once, never cleared
};
static_assert(sizeof(SourceIvars) == 16 && alignof(SourceIvars) == 8);

// The instance data of a KestavSCKScreenSource object.
SourceIvars* source_ivars(id self);

// Sends ("diagnostic", message) to the capture's lifecycle callback, if one is installed, while
// holding the state mutex. Nothing is sent when the mutex is poisoned.
void emit_lifecycle_diagnostic(CaptureInner& inner, std::string_view message);

class KestavSCKScreenSource {
 public:
  // A new delegate (+1) holding `inner` weakly, stopped clear. Registers the class at the first
  // call in the process; a registration that failed faults here every time.
  static objc::Retained<id> create(std::weak_ptr<CaptureInner> inner);

  // stream:didStopWithError: (any ScreenCaptureKit thread).
  static void did_stop_with_error(id self, SEL cmd, id stream, id error);
};

// stream:didOutputSampleBuffer:ofType: (the stream's sample queue).
void did_output_sample_buffer(id self, SEL cmd, id stream, CMSampleBufferRef sample_buffer,
                              NSInteger type);

}  // namespace vistrel
