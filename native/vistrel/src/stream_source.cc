#include "stream_source.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <objc/runtime.h>

#include "callbacks.h"
#include "capture.h"
#include "foundation.h"
#include "napi/napi.h"
#include "objc.h"

namespace vistrel {

namespace {

constexpr const char* CLASS_NAME = "KestavSCKScreenSource";
// "drop_flag" once the instance data has been written; 0 before.
constexpr uint8_t DROP_FLAG_SET = 15;

constexpr NSInteger ERROR_CODE_LIMIT = 2147483647;
constexpr NSInteger USER_STOPPED_CODE = -3817;
constexpr std::string_view STREAM_ERROR_DOMAIN = "SCStreamErrorDomain";

// Type encodings of the three methods. NSInteger is encoded as a 64-bit 'q' as on Apple's
// 64-bit runtime; the GNU runtime sizes it the same.
constexpr const char* DEALLOC_TYPES = "v@:";
constexpr const char* DID_STOP_TYPES = "v@:@@";
constexpr const char* DID_OUTPUT_TYPES = "v@:@^{opaqueCMSampleBuffer=}q";

// Written once by register_class, before the first object of the class exists; every later
// reader got its object (or its own registration result) after that.
struct SourceClass {
  Class cls = Nil;
  Class superclass = Nil;
  ptrdiff_t ivars_offset = 0;
  ptrdiff_t drop_flag_offset = 0;
};
SourceClass source_class;
bool registration_spoilt = false;
std::once_flag registration_once;

void add_protocol_if_known(Class cls, const char* name) {
  // The GNU runtime only knows protocols that compiled Objective-C declared.
  if (Protocol* protocol = objc_getProtocol(name)) class_addProtocol(cls, protocol);
}

void dealloc(id self, SEL) {
  auto* object = reinterpret_cast<unsigned char*>(self);
  if (object[source_class.drop_flag_offset] != 0) {
    SourceIvars* ivars = source_ivars(self);
    delete ivars->inner;
    ivars->~SourceIvars();
  }
  objc::super_send<void>(self, source_class.superclass, objc::selector<"dealloc">());
}

// False when the runtime refused the name.
bool register_class() {
  Class superclass = objc::lookup_class("NSObject");
  if (superclass == Nil) return false;
  Class cls = objc_allocateClassPair(superclass, CLASS_NAME, 0);
  if (cls == Nil) return false;
  class_addMethod(cls, objc::selector<"dealloc">(), objc::as_imp(&dealloc), DEALLOC_TYPES);
  add_protocol_if_known(cls, "NSObject");
  add_protocol_if_known(cls, "SCStreamDelegate");
  class_addMethod(cls, objc::selector<"stream:didStopWithError:">(),
                  objc::as_imp(&KestavSCKScreenSource::did_stop_with_error), DID_STOP_TYPES);
  add_protocol_if_known(cls, "SCStreamOutput");
  class_addMethod(cls, objc::selector<"stream:didOutputSampleBuffer:ofType:">(),
                  objc::as_imp(&did_output_sample_buffer), DID_OUTPUT_TYPES);
  class_addIvar(cls, "ivars", sizeof(SourceIvars), 3, "[16C]");
  class_addIvar(cls, "drop_flag", 1, 0, "C");
  objc_registerClassPair(cls);

  Ivar ivars = class_getInstanceVariable(cls, "ivars");
  Ivar drop_flag = class_getInstanceVariable(cls, "drop_flag");
  if (ivars == nullptr || drop_flag == nullptr) return false;
  source_class = SourceClass{cls, superclass, ivar_getOffset(ivars), ivar_getOffset(drop_flag)};
  return true;
}

const SourceClass& registered_class() {
  std::call_once(registration_once, [] { registration_spoilt = !register_class(); });
  if (registration_spoilt) {
    NAPI_FAULT(
        "could not create new class \"KestavSCKScreenSource\", perhaps a class with that name "
        "already exists?");
  }
  return source_class;
}

// Queues one lifecycle event; a closing environment marks the capture closing (inside send).
void send_lifecycle(CaptureInner& inner, const LifecycleCallback& callback, std::string kind,
                    std::string message) {
  send(inner, callback, LifecycleMessage{std::move(kind), std::move(message)});
}

// One line on standard error for a stream stop whose error object is not what ScreenCaptureKit
// documents; the stop itself goes on as a failure.
void report_unexpected(const char* what) {
  std::fprintf(stderr, "vistrel: %s; reported as a failed stream\n", what);
}

}  // namespace

SourceIvars* source_ivars(id self) {
  return reinterpret_cast<SourceIvars*>(reinterpret_cast<unsigned char*>(self) +
                                        source_class.ivars_offset);
}

objc::Retained<id> KestavSCKScreenSource::create(std::weak_ptr<CaptureInner> inner) {
  const SourceClass& registered = registered_class();
  id object = objc::send<id>(registered.cls, objc::selector<"alloc">());
  if (object == nil) NAPI_FAULT("KestavSCKScreenSource alloc returned nil");
  ::new (static_cast<void*>(source_ivars(object)))
      SourceIvars{new std::weak_ptr<CaptureInner>(std::move(inner)), false};
  reinterpret_cast<unsigned char*>(object)[registered.drop_flag_offset] = DROP_FLAG_SET;
  id initialised = objc::super_send<id>(object, registered.superclass, objc::selector<"init">());
  if (initialised == nil) NAPI_FAULT("NSObject init returned nil");
  return objc::Retained<id>::adopt(initialised);
}

void KestavSCKScreenSource::did_stop_with_error(id self, SEL, id, id error) {
  SourceIvars* ivars = source_ivars(self);
  if (ivars->stopped.load()) return;
  std::shared_ptr<CaptureInner> inner = ivars->inner->lock();
  if (!inner) return;
  inner->running.store(false);

  std::string message = ns_error_localized_description(error);
  if (message.empty()) message = "stream stopped";

  // Values ScreenCaptureKit hands over are reported, not trusted: an out-of-range code (an
  // IOKit status stored unsigned is one) or a user-stop code without a domain is an ordinary
  // failed stream. Nothing on this thread may end the process.
  const auto code = objc::send<NSInteger>(error, objc::selector<"code">());
  bool user_stop = false;
  if (code >= ERROR_CODE_LIMIT || code <= -ERROR_CODE_LIMIT) {
    report_unexpected("SCK error code out of range");
  } else if (code == USER_STOPPED_CODE) {
    auto domain = objc::Retained<id>::retain(objc::send<id>(error, objc::selector<"domain">()));
    const std::string domain_text = domain ? ns_string_text(domain.get()) : std::string();
    if (domain_text.empty()) {
      report_unexpected("SCK error domain must not be empty");
    } else {
      user_stop = domain_text.find(STREAM_ERROR_DOMAIN) != std::string::npos;
    }
  }

  auto state = lock_state(*inner);
  if (!state || !(*state)->lifecycle_callback) return;
  const LifecycleCallback& callback = *(*state)->lifecycle_callback;
  if (user_stop) {
    send_lifecycle(*inner, callback, "closed-clean", std::move(message));
  } else {
    // "closed" follows even when the environment is already closing.
    send_lifecycle(*inner, callback, "error", std::move(message));
    send_lifecycle(*inner, callback, "closed", "");
  }
}

void emit_lifecycle_diagnostic(CaptureInner& inner, std::string_view message) {
  auto state = lock_state(inner);
  if (!state || !(*state)->lifecycle_callback) return;
  send_lifecycle(inner, *(*state)->lifecycle_callback, "diagnostic", std::string(message));
}

}  // namespace vistrel
