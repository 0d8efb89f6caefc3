// libdispatch: serial queues with a quality-of-service class.
#pragma once

#include <macos_sim/availability.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Serial work queues driven by plain function pointers and a context pointer. A quality-of-service
// attribute is built first and passed to queue creation; work is then submitted with or without
// waiting, and the creator releases its reference at the end.
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef void* dispatch_object_t;
typedef void (*dispatch_function_t)(void* context);

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t)0)

typedef unsigned int qos_class_t;
enum {
  QOS_CLASS_USER_INTERACTIVE MACOS_SIM_AVAILABLE(10.10) = 0x21,
  QOS_CLASS_USER_INITIATED MACOS_SIM_AVAILABLE(10.10) = 0x19,
  QOS_CLASS_DEFAULT MACOS_SIM_AVAILABLE(10.10) = 0x15,
  QOS_CLASS_UTILITY MACOS_SIM_AVAILABLE(10.10) = 0x11,
  QOS_CLASS_BACKGROUND MACOS_SIM_AVAILABLE(10.10) = 0x09,
  QOS_CLASS_UNSPECIFIED MACOS_SIM_AVAILABLE(10.10) = 0x00,
};

// The relative priority is an offset within the class, from 0 down to -15.
dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr,
                                                              qos_class_t qos_class,
                                                              int relative_priority)
    MACOS_SIM_AVAILABLE(10.10);
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr)
    MACOS_SIM_AVAILABLE(10.6);
// Returns before the work has run, so the context must stay valid until then.
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work)
    MACOS_SIM_AVAILABLE(10.6);
// Waits for the work to finish; calling it from work already running on the same serial queue
// deadlocks.
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work)
    MACOS_SIM_AVAILABLE(10.6);
void dispatch_retain(dispatch_object_t object) MACOS_SIM_AVAILABLE(10.6);
void dispatch_release(dispatch_object_t object) MACOS_SIM_AVAILABLE(10.6);

#ifdef __cplusplus
}
#endif
