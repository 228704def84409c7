// Test support: a log writer that keeps every message in memory, installed into g_ptrLogWriter for
// the life of a ScopedLogCapture (the previous writer comes back afterwards).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log_writer.h"

class CapturedLog : public CLogWriterInterface {
 public:
  struct line {
    int level;
    std::string function;
    std::string text;
  };

  explicit CapturedLog(int level) : level_(level) {}
  int GetLevel() override { return level_; }
  int WriteLog(int level, const char* function, int, int, int, const char* format, ...) override
      __attribute__((format(printf, 7, 8))) {
    va_list ap;
    va_start(ap, format);
    char buf[4096];
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> hold(mu_);
    lines_.push_back({level, function ? function : "", buf});
    return 0;
  }

  std::vector<line> lines() {
    std::lock_guard<std::mutex> hold(mu_);
    return lines_;
  }
  // Messages whose text contains part.
  int count(const std::string& part) {
    std::lock_guard<std::mutex> hold(mu_);
    int n = 0;
    for (const line& l : lines_) n += l.text.find(part) != std::string::npos;
    return n;
  }
  bool contains(const std::string& part) { return count(part) > 0; }
  // The first message containing part, or an empty line.
  line find(const std::string& part) {
    std::lock_guard<std::mutex> hold(mu_);
    for (const line& l : lines_)
      if (l.text.find(part) != std::string::npos) return l;
    return {0, "", ""};
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.clear();
  }

 private:
  int level_;
  std::mutex mu_;
  std::vector<line> lines_;
};

class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(int level = 7) : log_(std::make_shared<CapturedLog>(level)), prev_(g_ptrLogWriter) {
    g_ptrLogWriter = log_;
  }
  ~ScopedLogCapture() { g_ptrLogWriter = prev_; }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  CapturedLog& log() { return *log_; }

 private:
  std::shared_ptr<CapturedLog> log_;
  std::shared_ptr<CLogWriterInterface> prev_;
};
