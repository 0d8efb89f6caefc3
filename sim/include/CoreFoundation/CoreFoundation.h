// Core Foundation as far as the addons use it: types, retain/release,
// strings, numbers, booleans, arrays and dictionaries.
#pragma once

#include <macos_sim/availability.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
// C++ would otherwise mangle the function names. In C the pair expands to nothing, as extern "C"
// is not valid there.
#define CF_EXTERN_C_BEGIN extern "C" {
#define CF_EXTERN_C_END }
#else
#define CF_EXTERN_C_BEGIN
#define CF_EXTERN_C_END
#endif

CF_EXTERN_C_BEGIN

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef int8_t SInt8;
typedef int16_t SInt16;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef double Float64;
typedef float Float32;
// Signed, since platform error codes are mostly negative, whereas the four-character codes below
// are unsigned.
typedef int32_t OSStatus;
typedef uint32_t OSType;
typedef uint32_t FourCharCode;
typedef int kern_return_t;
// Signed, so a count or index can be compared with negative values without wrapping.
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef uint32_t CFStringEncoding;

enum { noErr = 0 };
#define KERN_SUCCESS 0

// Being a plain const void*, it accepts any of the reference types below without a cast. Those
// point to distinct incomplete structs, so the compiler still refuses an array where a string is
// wanted.
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFNumber* CFNumberRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFDictionary* CFDictionaryRef;
// Points to the same struct without const, so a mutable dictionary passes as a CFDictionaryRef but
// not the other way round.
typedef struct __CFDictionary* CFMutableDictionaryRef;

extern const CFAllocatorRef kCFAllocatorDefault MACOS_SIM_AVAILABLE(10.0);
extern const CFBooleanRef kCFBooleanTrue MACOS_SIM_AVAILABLE(10.0);
extern const CFBooleanRef kCFBooleanFalse MACOS_SIM_AVAILABLE(10.0);

enum { kCFStringEncodingUTF8 = 0x08000100 };

// Tells how to read or write the memory behind a void pointer. The compiler cannot check the
// match: kCFNumberSInt64Type with a pointer to an int32_t would touch 4 bytes too many.
typedef CFIndex CFNumberType;
enum {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberDoubleType = 13,
};

CFTypeRef CFRetain(CFTypeRef cf) MACOS_SIM_AVAILABLE(10.0);
// Balances one CFRetain or one Create call. Core Foundation does not accept NULL here, so a
// reference that may be NULL needs a check first.
void CFRelease(CFTypeRef cf) MACOS_SIM_AVAILABLE(10.0);
CFIndex CFGetRetainCount(CFTypeRef cf) MACOS_SIM_AVAILABLE(10.0);

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* c_str,
                                      CFStringEncoding encoding) MACOS_SIM_AVAILABLE(10.0);
// Takes an explicit byte count, so the text needs no terminating zero and may contain zeros.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex num_bytes,
                                    CFStringEncoding encoding, Boolean is_external_representation)
    MACOS_SIM_AVAILABLE(10.0);
// Counts UTF-16 units, not bytes: "é" can have length 1 yet take 2 bytes in UTF-8, so this is no
// size for a CFStringGetCString buffer.
CFIndex CFStringGetLength(CFStringRef str) MACOS_SIM_AVAILABLE(10.0);
// The buffer size includes the terminating zero. A false result means the text did not fit or
// could not be converted, and the buffer must not be used.
Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding) MACOS_SIM_AVAILABLE(10.0);

CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* value_ptr)
    MACOS_SIM_AVAILABLE(10.0);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value_ptr)
    MACOS_SIM_AVAILABLE(10.0);

Boolean CFBooleanGetValue(CFBooleanRef boolean) MACOS_SIM_AVAILABLE(10.0);

typedef const void* (*CFArrayRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFArrayReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFArrayCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFArrayEqualCallBack)(const void* value1, const void* value2);

typedef struct {
  CFIndex version;
  CFArrayRetainCallBack retain;
  CFArrayReleaseCallBack release;
  CFArrayCopyDescriptionCallBack copyDescription;
  CFArrayEqualCallBack equal;
} CFArrayCallBacks;

// With these callbacks an array retains its elements, so the creator may release its own
// references afterwards.
extern const CFArrayCallBacks kCFTypeArrayCallBacks MACOS_SIM_AVAILABLE(10.0);

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex num_values,
                         const CFArrayCallBacks* callbacks) MACOS_SIM_AVAILABLE(10.0);
CFIndex CFArrayGetCount(CFArrayRef array) MACOS_SIM_AVAILABLE(10.0);
// The element is borrowed: retain it to keep it longer than the array. The index must be below the
// count.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) MACOS_SIM_AVAILABLE(10.0);

typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);

typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  // Only keys need a hash. It has to agree with `equal`: keys that compare equal must hash alike,
  // or lookups miss.
  CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;

typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;

extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks MACOS_SIM_AVAILABLE(10.0);
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks MACOS_SIM_AVAILABLE(10.0);

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys,
                                   const void** values, CFIndex num_values,
                                   const CFDictionaryKeyCallBacks* key_callbacks,
                                   const CFDictionaryValueCallBacks* value_callbacks)
    MACOS_SIM_AVAILABLE(10.0);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict) MACOS_SIM_AVAILABLE(10.0);
// Borrowed like an array element. NULL means the key is absent, or that NULL was stored for it.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) MACOS_SIM_AVAILABLE(10.0);

CF_EXTERN_C_END
