// CoreVideo pixel buffers: format, size, planes, base-address locks and IOSurface backing.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOSurface/IOSurface.h>

// Declares a C-linkage subset of the pixel buffer API around one opaque reference-counted handle.
// A caller wraps an IOSurface or receives a buffer, locks its base address, reads rows through the
// base address and bytes-per-row getters, and unlocks before letting go. Addresses hold only while
// the lock is held.
CF_EXTERN_C_BEGIN

typedef struct __CVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
// All three names are one pointer type, so an image buffer passes as a pixel buffer without a
// cast.
typedef CVImageBufferRef CVPixelBufferRef;
typedef int32_t CVReturn;
typedef uint64_t CVOptionFlags;
typedef CVOptionFlags CVPixelBufferLockFlags;

enum {
  kCVReturnSuccess = 0,
  kCVReturnError = -6660,
  kCVReturnInvalidArgument = -6661,
  kCVReturnAllocationFailed = -6662,
  kCVReturnInvalidPixelFormat = -6680,
  kCVReturnInvalidSize = -6681,
  kCVReturnPixelBufferNotIOSurfaceBacked = -6698,
};

enum {
  kCVPixelBufferLock_ReadOnly = 0x00000001,
};

enum {
  kCVPixelFormatType_32BGRA = 0x42475241,                         // 'BGRA'
  kCVPixelFormatType_ARGB2101010LEPacked = 0x6c313072,            // 'l10r'
  // The two 4:2:0 formats share a layout, a full-size Y plane and a half-size interleaved CbCr
  // plane. They differ only in value range, so layout code must accept both.
  kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = 0x34323076,   // '420v'
  kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = 0x34323066,    // '420f'
};

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, size_t plane_index);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, size_t plane_index);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, size_t plane_index);
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);
// Takes the same flags as the matching lock call.
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, size_t plane_index);
IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef buffer);
// On success the caller owns the new buffer and releases it; the status must be checked first.
CVReturn CVPixelBufferCreateWithIOSurface(CFAllocatorRef allocator, IOSurfaceRef surface,
                                          CFDictionaryRef pixel_buffer_attributes,
                                          CVPixelBufferRef* pixel_buffer_out);

CF_EXTERN_C_END
