// libdispatch: serial queues with a quality-of-service class.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares queues that run plain C functions with a context pointer, so C++ can use them without
// blocks.
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
// An untyped pointer, so a queue converts to it implicitly and the compiler cannot reject a wrong
// object.
typedef void* dispatch_object_t;
typedef void (*dispatch_function_t)(void* context);

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t)0)

typedef unsigned int qos_class_t;
enum {
  QOS_CLASS_USER_INTERACTIVE = 0x21,
  QOS_CLASS_USER_INITIATED = 0x19,
  QOS_CLASS_DEFAULT = 0x15,
  QOS_CLASS_UTILITY = 0x11,
  QOS_CLASS_BACKGROUND = 0x09,
  QOS_CLASS_UNSPECIFIED = 0x00,
};

dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr,
                                                              qos_class_t qos_class,
                                                              int relative_priority);
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
// Returns before the work has run, so the context must stay alive until then.
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Waits for the work; calling it from the same serial queue deadlocks.
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);

#ifdef __cplusplus
}
#endif
