#include "fault_seam.h"

#include <algorithm>
#include <atomic>
#include <mutex>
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

// Read without the mutex on every host operation; set only while armed entries exist.
std::atomic<bool> g_armed{false};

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
  g_armed.store(true, std::memory_order_relaxed);
}

bool Matches(const Armed& a, Op op, const std::string& path, bool short_possible) {
  if (a.op != op) return false;
  if (a.short_write && !short_possible) return false;
  return a.filter.empty() || path.find(a.filter) != std::string::npos;
}

}  // namespace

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
  g_armed.store(false, std::memory_order_relaxed);
}

int FiredCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.fired;
}

// Every matching entry counts the call towards its nth; at most one entry fires per call, the one
// armed first among those that are due.
int Check(Op op, const std::string& path, unsigned int* short_bytes) {
  if (!g_armed.load(std::memory_order_relaxed)) return 0;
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
  if (s.armed.empty()) g_armed.store(false, std::memory_order_relaxed);
  return result;
}

}  // namespace fault_seam
