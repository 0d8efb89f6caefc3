// Small Foundation readers shared by the backend information, the start body and stream events.
#pragma once

#include <string>

#include <objc/runtime.h>

#include "os_version.h"

namespace vistrel {

// The UTF-8 text of an NSString (borrowed, not nil).
std::string ns_string_text(id string);

// The error's localizedDescription, possibly empty. `error` must not be nil.
std::string ns_error_localized_description(id error);

// NSProcessInfo's operatingSystemVersionString, worded by the system.
std::string operating_system_version_string();

// NSProcessInfo's operatingSystemVersion.
MacosVersion operating_system_version();

// Whether NSProcessInfo's operatingSystemVersion is `version` or later.
bool running_macos_at_least(const MacosVersion& version);

}  // namespace vistrel
