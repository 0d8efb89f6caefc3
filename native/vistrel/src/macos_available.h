// `if (MACOS_AVAILABLE(10.15)) { ... }` guards a use of a platform function newer than the
// deployment target. Such a function is weakly imported, so on an older Mac it is null; clang
// tests the running macOS version and accepts the use only inside the guard. Clang also knows the
// builtin for other targets, where the guard always holds, and keeps it even through a Linux
// preprocessing, which a later compile for an Apple target then checks. GCC, which builds only
// for Linux here, has no such builtin.
#pragma once

#if defined(__clang__)
#define MACOS_AVAILABLE(version) __builtin_available(macOS version, *)
#elif defined(__APPLE__)
#error "a build for macOS needs clang's __builtin_available"
#else
#define MACOS_AVAILABLE(version) true
#endif
