// The scalars and constants of Foundation and ScreenCaptureKit that this addon uses. macOS
// declares them only in those frameworks' Objective-C headers, which a C++ file cannot include;
// their values are part of the frameworks' binary interface.
#pragma once

#include <objc/NSObjCRuntime.h>

// What -[NSProcessInfo operatingSystemVersion] answers.
typedef struct {
  NSInteger majorVersion;
  NSInteger minorVersion;
  NSInteger patchVersion;
} NSOperatingSystemVersion;

// An NSStringEncoding.
enum : NSUInteger { NSUTF8StringEncoding = 4 };

enum SCStreamOutputType : NSInteger {
  SCStreamOutputTypeScreen = 0,
  SCStreamOutputTypeAudio = 1,
};

enum SCCaptureDynamicRange : NSInteger {
  SCCaptureDynamicRangeSDR = 0,
  SCCaptureDynamicRangeHDRLocalDisplay = 1,
};
