// The log writer of the fuzz targets: every message is formatted, so that its arguments are checked
// under the sanitizers, and then dropped, so that a run of millions of refused inputs writes nothing.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "log_writer.h"

class discard_log : public CLogWriterInterface {
 public:
  int GetLevel() override { return 10; }
  int WriteLog(int, const char*, int, int, int, const char* format, ...) override {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return n;
  }
};
