// `if (MACOS_AVAILABLE(11.0)) { ... }` guards a use of a platform function newer than the
// deployment target. Such a function is weakly imported, so on an older Mac it is null.
//
// On Apple, clang's builtin tests the running macOS version and accepts the use only inside the
// guard. Elsewhere the guard asks NSProcessInfo, whose version is the simulated machine's, so the
// branches for older Macs run here too. scripts/availability.sh defines
// MACOS_AVAILABILITY_CHECK to keep the Apple form through a Linux preprocessing, which a later
// compile for an Apple target then checks.
#pragma once

#if defined(__APPLE__) || defined(MACOS_AVAILABILITY_CHECK)
#if !defined(__clang__)
#error "a build for macOS needs clang's __builtin_available"
#endif
#define MACOS_AVAILABLE(version) __builtin_available(macOS version, *)
#else
#include "foundation.h"
#include "os_version.h"
#define MACOS_AVAILABLE(version) \
  (::vistrel::running_macos_at_least(::vistrel::macos_version_literal(#version)))
#endif
