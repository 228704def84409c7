// Performance counters: figures per id across threads, enabling, resetting and reporting.
#include <stdarg.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_writer.h"
#include "perf_counter.h"
#include "rk_sync.h"
#include "text_util.h"

namespace {

// Keeps every message written through g_ptrLogWriter while a test runs.
class CapturingWriter : public CLogWriterInterface {
 public:
  int GetLevel() override { return 7; }
  int WriteLog(int level, const char*, int, int, int, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    // Taken only after formatting, so threads that log at once wait for each other just for the
    // append.
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(text);
    return 0;
  }
  // Returns a copy, so a caller can walk the lines without holding the lock.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

class PerfCounterTest : public ::testing::Test {
 protected:
  PerfCounterTest() : counters_(nullptr) {
    counters_.AddPerfCounter(0, "init", CTRBASETYPE_TIME, false);
    counters_.AddPerfCounter(1, "flush", CTRBASETYPE_TIME, false);
    // Keeps the previous writer alive while the global points to log_; the destructor puts it back
    // so that later tests don't log into this one.
    saved_ = g_ptrLogWriter;
    g_ptrLogWriter = log_;
  }
  ~PerfCounterTest() override { g_ptrLogWriter = saved_; }

  // One complete round on the calling thread. The stop passes an amount of 1, so a counter's
  // amount grows in step with its count.
  void time_once(int id, unsigned int sleep_ms = 0) {
    counters_._StartPerfCounter("op", id);
    if (sleep_ms) ZOSLEEP_InTeRnAl(sleep_ms, __FILE__, __LINE__);
    counters_._StopPerfCounter("op", id, 1);
  }
  ThrdPerfCounter::Figures figures(int id) {
    for (const auto& f : counters_.Snapshot())
      if (f.id == id) return f;
    // ADD_FAILURE doesn't end the test, so the caller goes on with value-initialised figures.
    ADD_FAILURE() << "no counter " << id;
    return {};
  }
  size_t lines_containing(const std::string& text) {
    size_t n = 0;
    // Adds 1 for a line that contains the text, however often the text occurs in it.
    for (const std::string& line : log_->lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  ThrdPerfCounter counters_;
  std::shared_ptr<CapturingWriter> log_ = std::make_shared<CapturingWriter>();
  std::shared_ptr<CLogWriterInterface> saved_;
};

TEST_F(PerfCounterTest, CountsTotalMinAndMaxAcrossThreads) {
  constexpr int kThreads = 8, kRounds = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) time_once(0);
    });
  for (auto& t : threads) t.join();
  // Runs after the join, as round 801, and is the one that fixes the lower bound of the maximum at
  // 20 ms.
  time_once(0, 20);

  ThrdPerfCounter::Figures f = figures(0);
  EXPECT_EQ(f.name, "init");
  EXPECT_EQ(f.count, kThreads * kRounds + 1u);
  EXPECT_EQ(f.amount, kThreads * kRounds + 1u);
  EXPECT_GE(f.max_us, 20000u);  // the sleeping round
  EXPECT_LT(f.min_us, f.max_us);
  // The total holds the longest round once, and the other 800 rounds each took at least the
  // minimum.
  EXPECT_GE(f.total_us, f.max_us + f.min_us * (f.count - 1));
  EXPECT_EQ(figures(1).count, 0u);
}

TEST_F(PerfCounterTest, StartsArePerThread) {
  // The events fix the order: the other thread's stop comes first, then this thread's, and the
  // other thread stays alive until both are done.
  RkEventH started(false), stopped(false);
  counters_._StartPerfCounter("op", 1);
  std::thread other([&] {
    counters_._StopPerfCounter("op", 1, 0);  // no start on this thread: ignored
    started.set();
    stopped.wait();
  });
  started.wait();
  // Matches the start made above on this same thread, so this is the one stop that counts.
  counters_._StopPerfCounter("op", 1, 0);
  stopped.set();
  other.join();
  EXPECT_EQ(figures(1).count, 1u);
  counters_._StopPerfCounter("op", 1, 0);  // already stopped
  counters_._StopPerfCounter("op", 9, 0);  // never registered
  EXPECT_EQ(figures(1).count, 1u);
}

TEST_F(PerfCounterTest, DisabledObjectNeitherTimesNorLogs) {
  counters_.m_bEnabled = false;
  time_once(0);
  // The flag silences an explicit log request too, not just the timing.
  counters_._LogPerfCounters("label", "For All The Files", -1);
  EXPECT_EQ(figures(0).count, 0u);
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(PerfCounterTest, ResetNeedsResetAllowed) {
  time_once(0);
  counters_.m_bResetAllowed = false;
  counters_._ResetPerfCounters("PerfCtr", "For All The Files", -1);
  // The refused reset leaves the earlier round in place.
  EXPECT_EQ(figures(0).count, 1u);
  counters_.m_bResetAllowed = true;
  counters_._ResetPerfCounters("PerfCtr", "For All The Files", -1);
  ThrdPerfCounter::Figures f = figures(0);
  // With non-negative figures the sum is zero only if each one is, so the minimum must also return
  // to 0. The name outlives the reset.
  EXPECT_EQ(f.count + f.total_us + f.min_us + f.max_us + f.amount, 0u);
  EXPECT_EQ(f.name, "init");
}

TEST_F(PerfCounterTest, LogWritesOneLinePerCounter) {
  time_once(1);
  counters_._LogPerfCounters("index_iface::~index_iface()", "For All The Files", -1);
  // Both registered counters get a line with this prefix, including the one that was never timed.
  EXPECT_EQ(lines_containing("[index_iface::~index_iface()] [For All The Files]"), 2u);
  EXPECT_EQ(lines_containing("counter [flush] id [1] count [1]"), 1u);
  EXPECT_EQ(lines_containing("counter [init] id [0] count [0]"), 1u);
}

TEST_F(PerfCounterTest, ReportsAfterEveryStopOrWhenTheIntervalIsDue) {
  time_once(0);
  EXPECT_TRUE(log_->lines().empty());  // neither set
  counters_.m_bReportEveryStop = true;
  time_once(0);
  // The count is 2 because the first round was recorded as well, although it wrote no report.
  EXPECT_EQ(lines_containing("[op] [For All The Files] counter [init] id [0] count [2]"), 1u);
  // Switched off so that only the interval can cause the next report.
  counters_.m_bReportEveryStop = false;

  counters_.m_nReportIntervalSec = 1;
  // Sleeping 1100 ms passes the 1 second interval within the round itself, so its own stop writes
  // the report, with count 3.
  time_once(0, 1100);  // the interval has passed by the time it stops
  EXPECT_EQ(lines_containing("counter [init] id [0] count [3]"), 1u);
  counters_.m_nReportIntervalSec = 3600;
  time_once(0);  // not due
  // The fourth round is timed, but 3600 seconds have not passed, so no line shows its count.
  EXPECT_EQ(lines_containing("counter [init] id [0] count [4]"), 0u);
}

}  // namespace
