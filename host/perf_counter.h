// Performance counters: named counters by id, each accumulating count, total, minimum and maximum
// time of the operations timed between a start and a stop on the same thread. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

 private:
  using Clock = std::chrono::steady_clock;
  void LogFigures(const std::vector<Figures>& figures, const char* label, const std::string& sublabel);
  // Logs under the stop's name when the object is set to report every stop or the interval is due.
  void ReportAfterStop(const char* name);

  mutable std::mutex mu_;
  std::map<int, Figures> counters_;                             // guarded by mu_
  std::map<std::pair<std::thread::id, int>, Clock::time_point> starts_;  // guarded by mu_
  Clock::time_point last_report_;                               // guarded by mu_
};
