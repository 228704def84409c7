/*
 * Reads the clock as 100-nanosecond ticks, splits ticks into Unix seconds and nanoseconds, formats
 * printf-style text and joins paths. The time conversions share one epoch offset and map zero
 * ticks to zero. Format only gathers its arguments and leaves the work to FormatV. No state is
 * kept between calls.
 */
#include "text_util.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

namespace {
// Ticks between 1601-01-01 and 1970-01-01 UTC.
constexpr unsigned long long kUnixEpochTicks = 116444736000000000ULL;
constexpr unsigned long long kTicksPerSecond = 10000000ULL;
}  // namespace

unsigned long long CTimeStamp::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * kTicksPerSecond +
         static_cast<unsigned long long>(ts.tv_nsec) / 100 + kUnixEpochTicks;
}

// Division truncates toward zero on both sides of 1970, as the callers' own conversion does.
long long CTimeStamp::ToUnixSeconds(unsigned long long ticks) {
  if (ticks == 0) return 0;
  if (ticks >= kUnixEpochTicks) return static_cast<long long>((ticks - kUnixEpochTicks) / kTicksPerSecond);
  return -static_cast<long long>((kUnixEpochTicks - ticks) / kTicksPerSecond);
}

long long CTimeStamp::ToNanosecondPart(unsigned long long ticks) {
  if (ticks == 0) return 0;
  // The epoch offset is a whole number of seconds, so it needs no subtracting here: 1234567
  // leftover ticks give 123456700.
  return static_cast<long long>(ticks % kTicksPerSecond) * 100;
}

namespace FXString {

// Measures first, then formats into a buffer of exactly that size: no length limit.
std::string FormatV(const char* format, va_list args) {
  va_list measure;
  // vsnprintf uses up the list it reads, so each pass gets its own copy.
  va_copy(measure, args);
  int n = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string out;
  if (n > 0) {
    va_list again;
    va_copy(again, args);
    // The extra byte holds vsnprintf's terminating NUL, which the later resize drops.
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&out[0], out.size(), format, again);
    va_end(again);
    out.resize(static_cast<size_t>(n));
  }
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

}  // namespace FXString

namespace FXPath {

CZoError Append(std::string& path, const std::string& name, unsigned int flags) {
  // An empty path takes name unchanged, leading slashes included.
  if (path.empty()) {
    path = name;
    return CZoError::Success();
  }
  if (name.empty()) return CZoError::Success();
  size_t start = name.find_first_not_of('/');
  // A name of slashes alone adds at most the separator: "a" and "//" give "a/".
  if (start == std::string::npos) start = name.size();
  if (path.back() != '/') path += '/';
  path.append(name, start, std::string::npos);
  return CZoError::Success();
}

}  // namespace FXPath
