// Process-wide leveled log writer.
//
// A message of level L is meant to be written when GetLevel() >= L; callers test that before
// formatting (errors use -1, so they are always written). WriteLog itself writes whatever it is given,
// and never throws: callers log while they hold locks and after changes they cannot take back.
// Each message becomes one line: time, thread id, level, function, line, text. Thread-safe.
// The destination and level come from the host configuration ([host] log_file, log_level); an
// empty log_file means stderr.
#pragma once

#include <memory>
#include <string>

class CLogWriterInterface {
 public:
  virtual ~CLogWriterInterface() = default;
  virtual int GetLevel() = 0;
  virtual int WriteLog(int level, const char* function, int line, int, int, const char* format, ...)
      __attribute__((format(printf, 7, 8))) = 0;
};

// A file (or stderr) writer. Not copyable.
class CFileLogWriter : public CLogWriterInterface {
 public:
  // path empty: stderr. The file is opened for appending.
  CFileLogWriter(const std::string& path, int level);
  ~CFileLogWriter() override;
  CFileLogWriter(const CFileLogWriter&) = delete;
  CFileLogWriter& operator=(const CFileLogWriter&) = delete;
  int GetLevel() override;
  void SetLevel(int level);
  // Switches to another destination (path empty: stderr) and level; messages in flight finish first.
  void Reconfigure(const std::string& path, int level);
  int WriteLog(int level, const char* function, int line, int, int, const char* format, ...) override
      __attribute__((format(printf, 7, 8)));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Created at load; its first message reads the host configuration (host_config.h) and takes up its
// log_file and log_level. Replaceable (tests install their own writer).
extern std::shared_ptr<CLogWriterInterface> g_ptrLogWriter;

// Applies the configured [host] log_file and log_level to the writer created at load (whether or not
// g_ptrLogWriter still points at it). host_config calls this whenever a read changes them.
void ReconfigureLogWriter();

// Convenience used by the host layer and the library: tests the level, then writes.
#define ZO_LOG(level, function, ...)                                                   \
  do {                                                                                 \
    if (g_ptrLogWriter && g_ptrLogWriter->GetLevel() >= (level))                       \
      g_ptrLogWriter->WriteLog((level), (function), __LINE__, 0, 0, __VA_ARGS__);      \
  } while (0)
