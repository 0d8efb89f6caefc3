// ScreenCaptureKit's interfaces are Objective-C declarations, which a C++ file cannot read: C++
// reaches its classes (SCShareableContent, SCStream, ...) through the Objective-C runtime by
// name and declares the few scalars it needs itself. The simulation is C++ and has no
// Objective-C interface to offer, so this header only refuses a C++ translation unit, as the
// real one would fail to compile there.
#pragma once

#ifndef __OBJC__
#error "ScreenCaptureKit/ScreenCaptureKit.h is Objective-C: C++ goes through <objc/runtime.h>"
#endif
