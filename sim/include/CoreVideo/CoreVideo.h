// CoreVideo pixel buffers: format, size, planes, base-address locks and IOSurface backing.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOSurface/IOSurface.h>
#include <macos_sim/availability.h>

// Access to the pixels and layout of an image in memory. A reader asks for the format and plane
// count, locks the base address, takes row sizes and addresses for the whole buffer or per plane,
// then unlocks. A buffer can also be wrapped around an existing IOSurface, which shares the pixels
// instead of copying them.
CF_EXTERN_C_BEGIN

typedef struct __CVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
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
  // The unlock must pass the same flags as its lock. A read-only lock promises that the pixels are
  // not modified while it is held.
  kCVPixelBufferLock_ReadOnly = 0x00000001,
};

enum {
  kCVPixelFormatType_32BGRA = 0x42475241,                         // 'BGRA'
  kCVPixelFormatType_ARGB2101010LEPacked = 0x6c313072,            // 'l10r'
  // Plane 0 holds Y at full size and plane 1 interleaved CbCr at half size each way: 1920 x 1080
  // has a 960 x 540 second plane.
  kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = 0x34323076,   // '420v'
  kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = 0x34323066,    // '420f'
};

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) MACOS_SIM_AVAILABLE(10.4);
void CVPixelBufferRelease(CVPixelBufferRef buffer) MACOS_SIM_AVAILABLE(10.4);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) MACOS_SIM_AVAILABLE(10.4);
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) MACOS_SIM_AVAILABLE(10.4);
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) MACOS_SIM_AVAILABLE(10.4);
// Zero for a packed format, whose pixels are reached through the calls without a plane index.
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer) MACOS_SIM_AVAILABLE(10.4);
// Rows may carry padding beyond width times pixel size, so step from row to row by this value.
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) MACOS_SIM_AVAILABLE(10.4);
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, size_t plane_index)
    MACOS_SIM_AVAILABLE(10.4);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, size_t plane_index)
    MACOS_SIM_AVAILABLE(10.4);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, size_t plane_index)
    MACOS_SIM_AVAILABLE(10.4);
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags)
    MACOS_SIM_AVAILABLE(10.4);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags)
    MACOS_SIM_AVAILABLE(10.4);
// The address is valid for the CPU only between a successful lock and its unlock.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) MACOS_SIM_AVAILABLE(10.4);
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, size_t plane_index)
    MACOS_SIM_AVAILABLE(10.4);
IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef buffer) MACOS_SIM_AVAILABLE(10.6);
// On success the caller owns the new buffer and must release it.
CVReturn CVPixelBufferCreateWithIOSurface(CFAllocatorRef allocator, IOSurfaceRef surface,
                                          CFDictionaryRef pixel_buffer_attributes,
                                          CVPixelBufferRef* pixel_buffer_out)
    MACOS_SIM_AVAILABLE(10.6);

CF_EXTERN_C_END
