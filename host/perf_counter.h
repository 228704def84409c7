// Performance counters: named counters by id, each accumulating count, total, minimum and maximum
// time of the operations timed between a start and a stop on the same thread. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class EvEvent;  // the host's event sink; unused here (null is passed)

enum CTRBASETYPE { CTRBASETYPE_TIME = 0 };

class ThrdPerfCounter {
 public:
  explicit ThrdPerfCounter(EvEvent* events);
  ThrdPerfCounter(const ThrdPerfCounter&) = delete;
  ThrdPerfCounter& operator=(const ThrdPerfCounter&) = delete;

  // Read and written directly by the callers' inline wrappers, as the host's are.
  std::atomic<bool> m_bEnabled{true};          // start, stop and log do nothing while false
  std::atomic<bool> m_bResetAllowed{true};     // reset needs this besides m_bEnabled
  std::atomic<bool> m_bReportEveryStop{false}; // log the figures at once after every stop
  std::atomic<int> m_nReportIntervalSec{0};    // >0: log after a stop once this long since the last log

  void AddPerfCounter(int id, const std::string& name, CTRBASETYPE type, bool);
  void _StartPerfCounter(const char* name, int id);
  void _StopPerfCounter(const char* name, int id, unsigned long long amount);
  // Writes one log line per counter: label, sublabel, name, count, total/min/max/avg microseconds.
  void _LogPerfCounters(const char* label, std::string sublabel, long long);
  void _ResetPerfCounters(const char* label, std::string sublabel, long long);

  struct Figures {
    int id;
    std::string name;
    unsigned long long count, total_us, min_us, max_us, amount;
  };
  std::vector<Figures> Snapshot() const;
};
