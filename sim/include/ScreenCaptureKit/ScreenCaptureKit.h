// ScreenCaptureKit's scalar types; its classes (SCShareableContent, SCDisplay, SCWindow,
// SCRunningApplication, SCContentFilter, SCStreamConfiguration, SCStream) are reached
// through the Objective-C runtime by name.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <Foundation/Foundation.h>

typedef NSInteger SCStreamOutputType;
enum {
  SCStreamOutputTypeScreen = 0,
  SCStreamOutputTypeAudio = 1,
};

typedef NSInteger SCCaptureDynamicRange;
enum {
  SCCaptureDynamicRangeSDR = 0,
  SCCaptureDynamicRangeHDRLocalDisplay = 1,
};

enum {
  SCStreamErrorUserStopped = -3817,
};
