#include "fault_seam.h"

#include "power_loss.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

namespace fault_seam {
namespace {

struct Armed {
  Op op;
  int skip;              // matching calls still to let through before this one fires
  int errnum;            // errno to fail with; 0 for a short write
  bool short_write;
  unsigned int bytes;    // short write: bytes really written
  std::string filter;    // substring of the path or URL; "" matches every call
  int remaining;         // firings left
};

// Read without the mutex on every host operation: kArmedEntries while armed entries exist,
// kPowerLoss while a simulated power loss runs (power_loss.h). One load when neither is.
constexpr int kArmedEntries = 1, kPowerLoss = 2;
std::atomic<int> g_active{0};

struct State {
  std::mutex mu;
  std::vector<Armed> armed;  // guarded by mu
  int fired = 0;             // guarded by mu
};

State& state() {
  static State* s = new State;  // never destroyed: detached threads may still check at exit
  return *s;
}

void Add(const Armed& a) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.armed.push_back(a);
  g_active.fetch_or(kArmedEntries, std::memory_order_relaxed);
}

bool Matches(const Armed& a, Op op, const std::string& path, bool short_possible) {
  if (a.op != op) return false;
  if (a.short_write && !short_possible) return false;
  return a.filter.empty() || path.find(a.filter) != std::string::npos;
}

struct Named {
  const char* name;
  int value;
};

constexpr Named kOps[] = {
    {"open", static_cast<int>(Op::kFileOpen)},         {"write", static_cast<int>(Op::kFileWrite)},
    {"read", static_cast<int>(Op::kFileRead)},         {"mkdir", static_cast<int>(Op::kDirCreate)},
    {"http", static_cast<int>(Op::kHttp)},             {"unlink", static_cast<int>(Op::kFileDelete)},
    {"rename", static_cast<int>(Op::kFileRename)},     {"ftruncate", static_cast<int>(Op::kFileTruncate)},
    {"sync", static_cast<int>(Op::kFileSync)},         {"close", static_cast<int>(Op::kFileClose)},
};
constexpr Named kErrors[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES},
                             {"ENOENT", ENOENT}, {"EROFS", EROFS},   {"EDQUOT", EDQUOT}};

bool Lookup(const Named* table, size_t n, const std::string& name, int* out) {
  for (size_t k = 0; k < n; ++k)
    if (name == table[k].name) return (*out = table[k].value), true;
  return false;
}

// A whole decimal number of at least min; false for anything else.
bool Number(const std::string& text, long min, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min) return false;
  *out = v;
  return true;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
  return parts;
}

// One entry of Arm's grammar as an Armed, or false.
bool Parse(const std::string& entry, Armed* out) {
  std::vector<std::string> f = Split(entry, ':');
  long nth = 0, value = 0, count = 1;
  if (f.size() < 3 || !Number(f[1], 1, &nth)) return false;
  if (f[0] == "short") {
    if (f.size() > 4 || !Number(f[2], 0, &value)) return false;
    *out = Armed{Op::kFileWrite, static_cast<int>(nth) - 1, 0, true, static_cast<unsigned int>(value),
                 f.size() == 4 ? f[3] : "", 1};
    return true;
  }
  int op = 0, errnum = 0;
  if (!Lookup(kOps, sizeof(kOps) / sizeof(kOps[0]), f[0], &op)) return false;
  if (!Lookup(kErrors, sizeof(kErrors) / sizeof(kErrors[0]), f[2], &errnum)) {
    if (!Number(f[2], 1, &value)) return false;
    errnum = static_cast<int>(value);
  }
  if (f.size() >= 4 && !Number(f[3], 1, &count)) return false;
  if (f.size() > 5) return false;
  *out = Armed{static_cast<Op>(op), static_cast<int>(nth) - 1, errnum, false, 0, f.size() == 5 ? f[4] : "",
               static_cast<int>(count)};
  return true;
}

// Arms what the environment asks for when the host layer is loaded. A plan that cannot be read arms
// nothing and says so on stderr: the log is not set up this early, and a process-level test that
// meant to inject a fault must not run silently without it.
struct FromEnvironment {
  FromEnvironment() {
    const char* plan = getenv("INDEX_IFACE_FAULTS");
    if (plan == nullptr || *plan == '\0') return;
    std::string error;
    if (!Arm(plan, &error)) fprintf(stderr, "INDEX_IFACE_FAULTS: %s; nothing armed\n", error.c_str());
  }
} g_from_environment;

}  // namespace

bool Arm(const std::string& plan, std::string* error) {
  std::vector<Armed> entries;
  for (const std::string& entry : Split(plan, ';')) {
    if (entry.empty()) continue;
    Armed a{};
    if (!Parse(entry, &a)) {
      *error = "cannot read the fault [" + entry + "]";
      return false;
    }
    entries.push_back(a);
  }
  for (const Armed& a : entries) Add(a);
  return true;
}

void ArmError(Op op, int nth, int errnum, const std::string& path_filter, int count) {
  Add(Armed{op, std::max(nth, 1) - 1, errnum, false, 0, path_filter, std::max(count, 1)});
}

void ArmShortWrite(int nth, unsigned int bytes, const std::string& path_filter) {
  Add(Armed{Op::kFileWrite, std::max(nth, 1) - 1, 0, true, bytes, path_filter, 1});
}

void Disarm() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.armed.clear();
  s.fired = 0;
  g_active.fetch_and(~kArmedEntries, std::memory_order_relaxed);
}

int FiredCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.fired;
}

// Every matching entry counts the call towards its nth; at most one entry fires per call, the one
// armed first among those that are due.
void PowerLossRunning(bool running) {
  if (running) g_active.fetch_or(kPowerLoss, std::memory_order_relaxed);
  else g_active.fetch_and(~kPowerLoss, std::memory_order_relaxed);
}

int Check(Op op, const std::string& path, unsigned int* short_bytes) {
  const int active = g_active.load(std::memory_order_relaxed);
  if (active == 0) return 0;
  if ((active & kPowerLoss) != 0)
    if (int e = power_loss::CheckPower()) return e;
  if ((active & kArmedEntries) == 0) return 0;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  int result = 0;
  bool fired = false;
  for (Armed& a : s.armed) {
    if (!Matches(a, op, path, short_bytes != nullptr)) continue;
    if (a.skip > 0) {
      --a.skip;
      continue;
    }
    if (fired) continue;
    fired = true;
    --a.remaining;
    ++s.fired;
    if (a.short_write) *short_bytes = a.bytes;
    else result = a.errnum;
  }
  s.armed.erase(std::remove_if(s.armed.begin(), s.armed.end(), [](const Armed& a) { return a.remaining <= 0; }),
                s.armed.end());
  if (s.armed.empty()) g_active.fetch_and(~kArmedEntries, std::memory_order_relaxed);
  return result;
}

}  // namespace fault_seam
