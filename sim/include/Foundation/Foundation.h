// Foundation's scalar types; its classes (NSObject, NSString, NSArray, NSError,
// NSProcessInfo) are reached through the Objective-C runtime by name.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <objc/runtime.h>

typedef long NSInteger;
typedef unsigned long NSUInteger;

typedef struct {
  NSInteger majorVersion;
  NSInteger minorVersion;
  NSInteger patchVersion;
} NSOperatingSystemVersion;

enum { NSUTF8StringEncoding = 4 };
