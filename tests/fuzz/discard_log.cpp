// The log writer of the fuzz targets that take in library code: every message is formatted, so that
// its arguments are checked under the sanitizers, and then dropped, so that a run of millions of
// refused inputs writes nothing. Stands in for the host layer's writer, which these targets leave out.
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "log_writer.h"

namespace {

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

}  // namespace

std::shared_ptr<CLogWriterInterface> g_ptrLogWriter = std::make_shared<discard_log>();
