// IOSurface: shared pixel surfaces with IDs, locks, seeds and use counts.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <macos_sim/availability.h>

CF_EXTERN_C_BEGIN

typedef struct __IOSurface* IOSurfaceRef;
typedef uint32_t IOSurfaceID;
typedef uint32_t IOSurfaceLockOptions;

enum {
  kIOSurfaceLockReadOnly = 0x00000001,
  kIOSurfaceLockAvoidSync = 0x00000002,
};

// Property keys of IOSurfaceCreate; each compares equal to a string of the same text.
// IOSurface knows no pixel formats: a surface has planes only when kIOSurfacePlaneInfo
// describes them, one dictionary of the kIOSurfacePlane... keys per plane.
extern const CFStringRef kIOSurfaceWidth MACOS_SIM_AVAILABLE(10.6);
extern const CFStringRef kIOSurfaceHeight MACOS_SIM_AVAILABLE(10.6);
extern const CFStringRef kIOSurfacePixelFormat MACOS_SIM_AVAILABLE(10.6);
extern const CFStringRef kIOSurfaceBytesPerElement MACOS_SIM_AVAILABLE(10.6);
extern const CFStringRef kIOSurfaceBytesPerRow MACOS_SIM_AVAILABLE(10.6);
extern const CFStringRef kIOSurfaceAllocSize MACOS_SIM_AVAILABLE(10.6);
extern const CFStringRef kIOSurfacePlaneInfo MACOS_SIM_AVAILABLE(10.6);
extern const CFStringRef kIOSurfacePlaneWidth MACOS_SIM_AVAILABLE(10.6);
extern const CFStringRef kIOSurfacePlaneHeight MACOS_SIM_AVAILABLE(10.6);
extern const CFStringRef kIOSurfacePlaneBytesPerElement MACOS_SIM_AVAILABLE(10.6);
extern const CFStringRef kIOSurfacePlaneBytesPerRow MACOS_SIM_AVAILABLE(10.6);
extern const CFStringRef kIOSurfacePlaneOffset MACOS_SIM_AVAILABLE(10.6);
extern const CFStringRef kIOSurfacePlaneSize MACOS_SIM_AVAILABLE(10.6);

IOSurfaceRef IOSurfaceCreate(CFDictionaryRef properties) MACOS_SIM_AVAILABLE(10.6);
// The smallest value at or above `value` that the property accepts (row sizes are aligned).
size_t IOSurfaceAlignProperty(CFStringRef property, size_t value) MACOS_SIM_AVAILABLE(10.6);
IOSurfaceID IOSurfaceGetID(IOSurfaceRef buffer) MACOS_SIM_AVAILABLE(10.6);
kern_return_t IOSurfaceLock(IOSurfaceRef buffer, IOSurfaceLockOptions options, uint32_t* seed)
    MACOS_SIM_AVAILABLE(10.6);
kern_return_t IOSurfaceUnlock(IOSurfaceRef buffer, IOSurfaceLockOptions options, uint32_t* seed)
    MACOS_SIM_AVAILABLE(10.6);
uint32_t IOSurfaceGetSeed(IOSurfaceRef buffer) MACOS_SIM_AVAILABLE(10.6);
void IOSurfaceIncrementUseCount(IOSurfaceRef buffer) MACOS_SIM_AVAILABLE(10.6);
void IOSurfaceDecrementUseCount(IOSurfaceRef buffer) MACOS_SIM_AVAILABLE(10.6);
int32_t IOSurfaceGetUseCount(IOSurfaceRef buffer) MACOS_SIM_AVAILABLE(10.6);
Boolean IOSurfaceIsInUse(IOSurfaceRef buffer) MACOS_SIM_AVAILABLE(10.6);
size_t IOSurfaceGetWidth(IOSurfaceRef buffer) MACOS_SIM_AVAILABLE(10.6);
size_t IOSurfaceGetHeight(IOSurfaceRef buffer) MACOS_SIM_AVAILABLE(10.6);
OSType IOSurfaceGetPixelFormat(IOSurfaceRef buffer) MACOS_SIM_AVAILABLE(10.6);
size_t IOSurfaceGetPlaneCount(IOSurfaceRef buffer) MACOS_SIM_AVAILABLE(10.6);
size_t IOSurfaceGetWidthOfPlane(IOSurfaceRef buffer, size_t plane_index) MACOS_SIM_AVAILABLE(10.6);
size_t IOSurfaceGetHeightOfPlane(IOSurfaceRef buffer, size_t plane_index) MACOS_SIM_AVAILABLE(10.6);
size_t IOSurfaceGetBytesPerRowOfPlane(IOSurfaceRef buffer, size_t plane_index)
    MACOS_SIM_AVAILABLE(10.6);
void* IOSurfaceGetBaseAddressOfPlane(IOSurfaceRef buffer, size_t plane_index)
    MACOS_SIM_AVAILABLE(10.6);

CF_EXTERN_C_END
