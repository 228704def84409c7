#include "power_loss.h"

#include "fault_seam.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace power_loss {

std::atomic<bool> internal::running{false};

namespace {

// What one path holds: after a power loss (durable) and now (the inode at the path, its content as
// of its last sync, and whether the entry naming it has been synced).
struct PathState {
  std::optional<std::string> durable;  // content after a crash; nullopt: no file
  std::optional<std::string> current;  // synced content of the file there now; nullopt: none
  bool current_entry_durable = false;
};

struct State {
  std::mutex mu;
  std::string root;                        // guarded by mu; ends with "/"
  std::map<std::string, PathState> paths;  // guarded by mu
  int syncs = 0;                           // guarded by mu
  int fail_at = 0;                         // guarded by mu; 0: no failure armed
};

std::atomic<bool> g_failed{false};

State& state() {
  static State* s = new State;  // never destroyed: detached threads may still write at exit
  return *s;
}

bool Below(const State& s, const std::string& path) { return path.compare(0, s.root.size(), s.root) == 0; }

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool ReadAll(int fd, std::string* out) {
  out->clear();
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof(buf), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    at += n;
  }
}

std::optional<std::string> ReadPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  bool ok = ReadAll(fd, &content);
  close(fd);
  if (!ok) return std::nullopt;
  return content;
}

// nftw has no user argument.
std::set<std::string>* t_found = nullptr;
int Collect(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_F) t_found->insert(path);
  return 0;
}

std::set<std::string> FilesBelow(const std::string& root) {
  std::set<std::string> found;
  t_found = &found;
  nftw(root.c_str(), Collect, 16, FTW_PHYS);  // a walk that stops early leaves files unseen: removed below
  t_found = nullptr;
  return found;
}

bool WriteFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && done == content.size();
}

// Counts a sync and fails the power after the armed one.
void CountSync(State& s) {
  ++s.syncs;
  if (s.fail_at != 0 && s.syncs >= s.fail_at) g_failed.store(true);
}

}  // namespace

void Begin(const std::string& root) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.root = root.back() == '/' ? root : root + "/";
  s.paths.clear();
  s.syncs = 0;
  s.fail_at = 0;
  for (const std::string& path : FilesBelow(root)) {
    PathState p;
    p.durable = ReadPath(path);
    p.current = p.durable;
    p.current_entry_durable = true;
    s.paths[path] = p;
  }
  g_failed.store(false);
  internal::running.store(true);
  fault_seam::PowerLossRunning(true);
}

void FailAfterSync(int nth) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fail_at = nth > 0 ? s.syncs + nth : 0;
}

int SyncCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.syncs;
}

bool PowerFailed() { return g_failed.load(); }
int CheckPower() { return g_failed.load() ? EIO : 0; }

void NoteCreated(const std::string& path) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!Below(s, path)) return;
  PathState& p = s.paths[path];
  p.current = std::string();  // a new file: none of its data is synced yet
  p.current_entry_durable = false;
}

void NoteSynced(const std::string& path, int fd) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (Below(s, path)) {
    PathState& p = s.paths[path];
    // The synced file itself, reopened for reading: its descriptor may be open for writing only.
    if (std::optional<std::string> content = ReadPath("/proc/self/fd/" + std::to_string(fd))) {
      p.current = *content;
      if (p.current_entry_durable) p.durable = *content;
    }
  }
  CountSync(s);
}

void NoteDirectorySynced(const std::string& dir) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  const std::string d = dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
  for (auto it = s.paths.begin(); it != s.paths.end();) {
    PathState& p = it->second;
    if (Parent(it->first) == d) {
      p.durable = p.current;
      p.current_entry_durable = p.current.has_value();
      if (!p.durable && !p.current) {
        it = s.paths.erase(it);  // its deletion is durable: nothing left to remember
        continue;
      }
    }
    ++it;
  }
  CountSync(s);
}

void NoteDeleted(const std::string& path) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.paths.find(path);
  if (it == s.paths.end()) return;
  it->second.current.reset();
  it->second.current_entry_durable = false;
}

void NoteRenamed(const std::string& from, const std::string& to) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!Below(s, from) && !Below(s, to)) return;
  PathState& f = s.paths[from];
  PathState& t = s.paths[to];
  t.current = f.current ? f.current : std::optional<std::string>(std::string());
  t.current_entry_durable = false;  // the new name is durable only once its directory is synced
  f.current.reset();
  f.current_entry_durable = false;
}

std::string Crash() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  internal::running.store(false);
  fault_seam::PowerLossRunning(false);
  std::string problems;
  for (const std::string& path : FilesBelow(s.root))
    if (s.paths.count(path) == 0 && unlink(path.c_str()) != 0) problems += "cannot remove [" + path + "]; ";
  for (const auto& [path, p] : s.paths) {
    if (p.durable) {
      if (!WriteFile(path, *p.durable)) problems += "cannot restore [" + path + "]; ";
    } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      problems += "cannot remove [" + path + "]; ";
    }
  }
  s.paths.clear();
  g_failed.store(false);
  return problems;
}

void End() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  internal::running.store(false);
  fault_seam::PowerLossRunning(false);
  g_failed.store(false);
  s.paths.clear();
}

}  // namespace power_loss
