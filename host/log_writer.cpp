#include "log_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "host_config.h"
#include "text_util.h"

namespace {

// "2026-12-18 11:03:19.123456" in local time.
std::string TimeText() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return FXString::Format("%s.%06ld", buf, ts.tv_nsec / 1000);
}

}  // namespace

struct CFileLogWriter::Impl {
  std::atomic<int> level{1};
  std::mutex mu;          // guards fd and owns_fd, and keeps one message's write(2) calls together
  int fd = STDERR_FILENO;
  bool owns_fd = false;

  // Opens path for appending; on failure stays on stderr and says so there, once.
  void Open(const std::string& path) {
    if (owns_fd) ::close(fd);
    fd = STDERR_FILENO;
    owns_fd = false;
    if (path.empty()) return;
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (f < 0) {
      std::string msg = FXString::Format("log writer: cannot open [%s]: %s; writing to stderr\n", path.c_str(), strerror(errno));
      WriteAll(msg);
      return;
    }
    fd = f;
    owns_fd = true;
  }

  // One message as a line. A message that cannot be formatted for want of memory is dropped (-1),
  // as a failed write is.
  int Write(int level, const char* function, int line, const char* format, va_list args) {
    try {
      std::string text = FXString::FormatV(format, args);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::string out = FXString::Format("%s tid=%d L=%d %s:%d ", TimeText().c_str(), static_cast<int>(gettid()),
                                         level, function ? function : "", line);
      out += text;
      out += '\n';
      std::lock_guard<std::mutex> lock(mu);
      WriteAll(out);
      return 0;
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }

  // A full disk or a closed stderr must not stop the caller: a failed log write is dropped.
  void WriteAll(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
};

CFileLogWriter::CFileLogWriter(const std::string& path, int level) : impl_(new Impl) {
  impl_->level.store(level, std::memory_order_relaxed);
  impl_->Open(path);
}

CFileLogWriter::~CFileLogWriter() {
  if (impl_->owns_fd) ::close(impl_->fd);
}

int CFileLogWriter::GetLevel() { return impl_->level.load(std::memory_order_relaxed); }

void CFileLogWriter::SetLevel(int level) { impl_->level.store(level, std::memory_order_relaxed); }

void CFileLogWriter::Reconfigure(const std::string& path, int level) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->Open(path);
  }
  SetLevel(level);
}

// The line is built whole before the lock is taken; one message is one write(2) on an O_APPEND
// descriptor, so lines from several threads (or processes sharing the file) never interleave.
int CFileLogWriter::WriteLog(int level, const char* function, int line, int, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = impl_->Write(level, function, line, format, args);
  va_end(args);
  return r;
}

namespace {

int ConfiguredLevel() {
  long long level = 1;
  if (!host_config::GetNumber("host", "log_level", level)) level = 1;
  return static_cast<int>(level);
}

// The writer made at load. It reads nothing then: its first message reads the host configuration
// (host_config::EnsureRead), which points it at the configured file and level.
class CConfiguredLogWriter final : public CFileLogWriter {
 public:
  CConfiguredLogWriter() : CFileLogWriter(std::string(), 1) {}
  int GetLevel() override {
    host_config::EnsureRead();
    return CFileLogWriter::GetLevel();
  }
};

// Held by a never-destroyed pointer as well, so that detached threads that still log while the
// process exits do not write through a destroyed object.
std::shared_ptr<CConfiguredLogWriter>& ConfiguredWriter() {
  static auto* writer = new std::shared_ptr<CConfiguredLogWriter>(std::make_shared<CConfiguredLogWriter>());
  return *writer;
}

}  // namespace

std::shared_ptr<CLogWriterInterface> g_ptrLogWriter = ConfiguredWriter();

void ReconfigureLogWriter() { ConfiguredWriter()->Reconfigure(host_config::Get("host", "log_file"), ConfiguredLevel()); }
