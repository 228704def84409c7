// Timestamps, text formatting and path joining.
#pragma once

#include <stdarg.h>

#include <string>

#include "zo_error.h"

class CTimeStamp {
 public:
  // Current time as 100-nanosecond ticks since 1601-01-01 UTC (0 would mean "clear").
  static unsigned long long Now();
  // Conversions used by the library and tools: seconds / nanoseconds since 1970 (0 for a clear stamp).
  static long long ToUnixSeconds(unsigned long long ticks);
  static long long ToNanosecondPart(unsigned long long ticks);
};

namespace FXString {
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same over a va_list (left unconsumed for the caller to va_end); any length.
std::string FormatV(const char* format, va_list args);
}

namespace FXPath {
// Appends name to path with exactly one "/" between them. flags are reserved (0).
CZoError Append(std::string& path, const std::string& name, unsigned int flags);
}
