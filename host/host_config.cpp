#include "host_config.h"

#include <INIReader.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "log_writer.h"

namespace host_config {
namespace {

constexpr const char* kDefaultPath = "/etc/index_iface/host.ini";
constexpr const char* kVariable = "INDEX_IFACE_HOST_CONFIG";

struct Store {
  // One read and installation at a time. Recursive: installing reconfigures the log writer, which
  // reads the values just installed.
  std::recursive_mutex read_mu;
  std::shared_mutex mu;                     // guards reader and in_use
  std::shared_ptr<const INIReader> reader;  // null until the first read
  std::string in_use;                       // the file reader was read from
  std::atomic<bool> read{false};            // a file has been read and the log writer follows it
};

// Constructed on first use, never destroyed: detached threads may read the configuration while
// the process exits.
Store& store() {
  static Store* s = new Store;
  return *s;
}

std::shared_ptr<const INIReader> Empty() { return std::make_shared<INIReader>("", 0); }

// The values of the file at path, or null with *err (an errno) and *why. The file is read whole
// first, so that the reason of a failure is the system's own.
std::shared_ptr<const INIReader> ReadFile(const std::string& path, int* err, std::string* why) {
  auto fail = [&](int code, const std::string& text) {
    *err = code;
    *why = text;
    return std::shared_ptr<const INIReader>();
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno, strerror(errno));
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(EISDIR, strerror(EISDIR));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(e, strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto reader = std::make_shared<INIReader>(text.data(), text.size());
  if (reader->ParseError() > 0)
    return fail(EINVAL, "not an INI file: line " + std::to_string(reader->ParseError()) + " cannot be read");
  if (reader->ParseError() != 0) return fail(ENOMEM, strerror(ENOMEM));
  return reader;
}

std::string LogSettings(const INIReader& r) {
  return r.Get("host", "log_file", "") + '\n' + r.Get("host", "log_level", "\x01");
}

// Makes fresh the configuration in use; the caller holds read_mu. The log writer follows it when
// asked to, on the first read, and when its settings changed.
void Install(Store& s, std::shared_ptr<const INIReader> fresh, const std::string& path, bool reconfigure_log) {
  std::shared_ptr<const INIReader> previous;
  {
    std::unique_lock<std::shared_mutex> lock(s.mu);
    previous = s.reader;
    s.reader = fresh;
    s.in_use = path;
  }
  if (reconfigure_log || !previous || LogSettings(*previous) != LogSettings(*fresh)) ReconfigureLogWriter();
  s.read.store(true, std::memory_order_release);
}

std::shared_ptr<const INIReader> Current() {
  Store& s = store();
  {
    std::shared_lock<std::shared_mutex> lock(s.mu);
    if (s.reader) return s.reader;
  }
  EnsureRead();
  std::shared_lock<std::shared_mutex> lock(s.mu);
  return s.reader;
}

}  // namespace

std::string Path() {
  const char* env = getenv(kVariable);
  return env && *env ? env : kDefaultPath;
}

std::string InUse() {
  Store& s = store();
  {
    std::shared_lock<std::shared_mutex> lock(s.mu);
    if (s.reader) return s.in_use;
  }
  return Path();
}

void EnsureRead() {
  Store& s = store();
  if (s.read.load(std::memory_order_acquire)) return;
  std::lock_guard<std::recursive_mutex> hold(s.read_mu);
  {
    std::shared_lock<std::shared_mutex> lock(s.mu);
    if (s.reader) return;  // read by another thread meanwhile, or being installed by this one
  }
  const std::string path = Path();
  int err = 0;
  std::string why;
  std::shared_ptr<const INIReader> fresh = ReadFile(path, &err, &why);
  // Missing or unreadable at first use: empty, so that every lookup fails with its own message;
  // an init reads the file again and says why it cannot.
  Install(s, fresh ? fresh : Empty(), path, false);
}

int ReadForInit(std::string* error) {
  Store& s = store();
  std::lock_guard<std::recursive_mutex> hold(s.read_mu);
  const std::string path = Path();
  int err = 0;
  std::string why;
  std::shared_ptr<const INIReader> fresh = ReadFile(path, &err, &why);
  if (!fresh) {
    const char* env = getenv(kVariable);
    *error = "cannot read the host configuration [" + path + "]: " + why +
             (env && *env ? std::string() : std::string(" (") + kVariable + " is not set)");
    return err;
  }
  Install(s, fresh, path, false);
  return 0;
}

bool Reload() {
  Store& s = store();
  std::lock_guard<std::recursive_mutex> hold(s.read_mu);
  const std::string path = Path();
  int err = 0;
  std::string why;
  std::shared_ptr<const INIReader> fresh = ReadFile(path, &err, &why);
  if (!fresh && err != ENOENT) return false;
  Install(s, fresh ? fresh : Empty(), path, true);
  return true;
}

std::string Get(const std::string& section, const std::string& key, const std::string& def) {
  std::shared_ptr<const INIReader> reader = Current();
  return reader->HasValue(section, key) ? reader->Get(section, key, def) : def;
}

// Base 10, or 16 after "0x": a leading zero is not octal, so "010" is ten as a reader would expect.
bool GetNumber(const std::string& section, const std::string& key, long long& value) {
  std::string text = Get(section, key);
  if (text.empty()) return false;
  const char* p = text.c_str();
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  if (*p == '\0' || *p == '-' || *p == '+' || *p == ' ') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long magnitude = strtoull(p, &end, base);
  if (errno != 0 || *end != '\0') return false;
  if (magnitude > (negative ? 0x8000000000000000ULL : 0x7fffffffffffffffULL)) return false;
  value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
  return true;
}

}  // namespace host_config
