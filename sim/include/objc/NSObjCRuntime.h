// The Objective-C runtime's integer types. macOS declares them in this C header, apart from
// Foundation, so C and C++ files can use them; the GNU runtime has no such header.
#pragma once

typedef long NSInteger;
typedef unsigned long NSUInteger;
