#include "perf_counter.h"

#include <algorithm>

#include "log_writer.h"

namespace {
constexpr const char* kEveryStopSublabel = "For All The Files";
}

ThrdPerfCounter::ThrdPerfCounter(EvEvent*) : last_report_(Clock::now()) {}

void ThrdPerfCounter::AddPerfCounter(int id, const std::string& name, CTRBASETYPE, bool) {
  std::lock_guard<std::mutex> lock(mu_);
  counters_[id] = Figures{id, name, 0, 0, 0, 0, 0};
}

// A start is remembered per thread and id, so that the same operation timed on several threads at
// once gives each its own elapsed time.
void ThrdPerfCounter::_StartPerfCounter(const char*, int id) {
  if (!m_bEnabled.load()) return;
  Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  starts_[{std::this_thread::get_id(), id}] = now;
}

// A stop without a start on this thread, or for an id never registered, is ignored.
void ThrdPerfCounter::_StopPerfCounter(const char* name, int id, unsigned long long amount) {
  if (!m_bEnabled.load()) return;
  Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto start = starts_.find({std::this_thread::get_id(), id});
    if (start == starts_.end()) return;
    auto us = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - start->second).count());
    starts_.erase(start);
    auto counter = counters_.find(id);
    if (counter == counters_.end()) return;
    Figures& f = counter->second;
    f.min_us = f.count == 0 ? us : std::min(f.min_us, us);
    f.max_us = std::max(f.max_us, us);
    f.total_us += us;
    f.amount += amount;
    ++f.count;
  }
  ReportAfterStop(name);
}

void ThrdPerfCounter::ReportAfterStop(const char* name) {
  bool every = m_bReportEveryStop.load();
  int interval = m_nReportIntervalSec.load();
  {
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point now = Clock::now();
    bool due = interval > 0 && now - last_report_ >= std::chrono::seconds(interval);
    if (!every && !due) return;
    last_report_ = now;
  }
  LogFigures(Snapshot(), name ? name : "", kEveryStopSublabel);
}

void ThrdPerfCounter::_LogPerfCounters(const char* label, std::string sublabel, long long) {
  if (!m_bEnabled.load()) return;
  LogFigures(Snapshot(), label ? label : "", sublabel);
}

// Called without mu_: the log writer takes its own lock and may block on the disk.
void ThrdPerfCounter::LogFigures(const std::vector<Figures>& figures, const char* label, const std::string& sublabel) {
  for (const Figures& f : figures) {
    ZO_LOG(1, "void ThrdPerfCounter::_LogPerfCounters(const char*, std::string, long long)",
           "PERF: [%s] [%s] counter [%s] id [%d] count [%llu] total_us [%llu] min_us [%llu] max_us [%llu] "
           "avg_us [%llu] amount [%llu]",
           label, sublabel.c_str(), f.name.c_str(), f.id, f.count, f.total_us, f.min_us, f.max_us,
           f.count ? f.total_us / f.count : 0ULL, f.amount);
  }
}

// Operations in flight keep their starts: their stops count in the fresh figures.
void ThrdPerfCounter::_ResetPerfCounters(const char*, std::string, long long) {
  if (!m_bEnabled.load() || !m_bResetAllowed.load()) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& entry : counters_) entry.second = Figures{entry.second.id, entry.second.name, 0, 0, 0, 0, 0};
  last_report_ = Clock::now();
}

std::vector<ThrdPerfCounter::Figures> ThrdPerfCounter::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Figures> out;
  out.reserve(counters_.size());
  for (const auto& entry : counters_) out.push_back(entry.second);
  return out;
}
