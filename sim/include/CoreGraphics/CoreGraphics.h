// CoreGraphics geometry, the main display and the screen-recording permission preflight.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <macos_sim/availability.h>
#include <stdbool.h>

CF_EXTERN_C_BEGIN

typedef double CGFloat;
typedef struct {
  CGFloat x;
  CGFloat y;
} CGPoint;
typedef struct {
  CGFloat width;
  CGFloat height;
} CGSize;
typedef struct {
  CGPoint origin;
  CGSize size;
} CGRect;

typedef uint32_t CGDirectDisplayID;
typedef uint32_t CGWindowID;

// The display with the menu bar. The process's first display call also opens its connection to
// the window server, which ScreenCaptureKit's window filters need.
CGDirectDisplayID CGMainDisplayID(void) MACOS_SIM_AVAILABLE(10.2);

// Names of colour spaces (process-lifetime constants, never released).
extern const CFStringRef kCGColorSpaceSRGB MACOS_SIM_AVAILABLE(10.5);
extern const CFStringRef kCGColorSpaceDisplayP3 MACOS_SIM_AVAILABLE(10.11.2);

// Answers whether the process already holds the screen-recording permission;
// never asks the user. 11.0, not the SDK's 10.15: 10.15's CoreGraphics does not export it.
bool CGPreflightScreenCaptureAccess(void) MACOS_SIM_AVAILABLE(11.0);

CF_EXTERN_C_END
