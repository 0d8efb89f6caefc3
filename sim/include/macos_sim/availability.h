// The macOS version that Apple's SDK introduces a platform declaration in, carried as the SDK's
// own headers carry it. A compile for an Apple target whose deployment target is older then
// refuses an unguarded use of a newer declaration (-Wunguarded-availability-new); a compile for
// Linux checks nothing. GCC has no availability attribute, so it sees none.
#pragma once

#if defined(__clang__)
#define MACOS_SIM_AVAILABLE(version) __attribute__((availability(macos, introduced = version)))
#else
#define MACOS_SIM_AVAILABLE(version)
#endif
