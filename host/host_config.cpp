#include "host_config.h"

#include <INIReader.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "log_writer.h"

namespace host_config {
namespace {

constexpr const char* kDefaultPath = "/etc/index_iface/host.ini";

struct Store {
  std::shared_mutex mu;
  std::shared_ptr<const INIReader> reader;  // guarded by mu; null until the first load
};

// Constructed on first use, never destroyed: the log writer reads the configuration during static
// initialisation of this library, and detached threads may read it while the process exits.
Store& store() {
  static Store* s = new Store;
  return *s;
}

// Reads the file at Path(). Null when it exists but cannot be read or parsed; a missing file gives
// an empty configuration.
std::shared_ptr<const INIReader> ReadFile() {
  std::string path = Path();
  auto reader = std::make_shared<INIReader>(path);
  if (reader->ParseError() == 0) return reader;
  struct stat st;
  if (reader->ParseError() == -1 && stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return std::make_shared<INIReader>(std::string());  // empty configuration
  return nullptr;
}

std::shared_ptr<const INIReader> Current() {
  Store& s = store();
  {
    std::shared_lock<std::shared_mutex> lock(s.mu);
    if (s.reader) return s.reader;
  }
  std::shared_ptr<const INIReader> fresh = ReadFile();
  if (!fresh) fresh = std::make_shared<INIReader>(std::string());  // unreadable at first use: empty
  std::unique_lock<std::shared_mutex> lock(s.mu);
  if (!s.reader) s.reader = fresh;
  return s.reader;
}

}  // namespace

std::string Path() {
  const char* env = getenv("INDEX_IFACE_HOST_CONFIG");
  return env && *env ? env : kDefaultPath;
}

bool Reload() {
  std::shared_ptr<const INIReader> fresh = ReadFile();
  if (!fresh) return false;
  {
    Store& s = store();
    std::unique_lock<std::shared_mutex> lock(s.mu);
    s.reader = fresh;
  }
  ReconfigureLogWriter();  // outside the lock: it reads the configuration itself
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
