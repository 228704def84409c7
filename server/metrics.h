// The reference server's metrics, answered at GET /metrics in the Prometheus text exposition format
// (version 0.0.4; docs/server.md lists every family). Counters and histograms are updated where the
// work happens: the submission, the worker that applies a collect file, the close of a queued
// transaction and the search handler. Gauges (queue depth, open transactions, store size) are read
// from the server at each scrape. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace iiface_server {

// A cumulative histogram with fixed upper bounds (seconds), as Prometheus reads it.
class Histogram {
 public:
  explicit Histogram(std::vector<double> upper_bounds);
  void observe(double value);
  // Appends the samples of the family called name: its buckets (le), _sum and _count.
  void render(const std::string& name, std::string& out) const;

 private:
  const std::vector<double> bounds_;  // ascending; +Inf follows them
  mutable std::mutex mutex_;
  std::vector<uint64_t> counts_;      // per bucket, the last for +Inf; guarded by mutex_
  double sum_ = 0;                    // guarded by mutex_
  uint64_t count_ = 0;                // guarded by mutex_
};

// What a scrape reads from the server at that moment.
struct MetricGauges {
  uint64_t queue_depth = 0;        // transactions waiting for the worker
  uint64_t open_transactions = 0;  // submitted and not yet ended for their sender
  uint64_t store_bytes = 0;        // the database file and its write-ahead log
};

class Metrics {
 public:
  Metrics();

  void transaction_submitted();
  // A submission refused: "open_transaction" (3021) or "test_control" (HTTP 500).
  void submission_refused(const std::string& reason);
  // A transaction that ended with its final status (3 completed, 4 failed, or the status a test
  // control forced), having applied lines entry lines (0 unless completed).
  void transaction_ended(int status, uint64_t lines);
  void ingest_took(double seconds) { ingest_seconds_.observe(seconds); }
  // A web search answered in seconds, with results (ok) or an error list.
  void search_answered(double seconds, bool ok);

  std::string render(const MetricGauges& gauges) const;

 private:
  void count(std::map<std::string, uint64_t>& family, const std::string& label);
  void render_counters(std::string& out) const;

  mutable std::mutex mutex_;
  uint64_t submitted_ = 0;                     // guarded by mutex_
  uint64_t lines_ = 0;                         // guarded by mutex_
  std::map<std::string, uint64_t> refused_;    // by reason; guarded by mutex_
  std::map<std::string, uint64_t> ended_;      // by status name; guarded by mutex_
  std::map<std::string, uint64_t> searches_;   // by result; guarded by mutex_
  Histogram ingest_seconds_;
  Histogram search_seconds_;
};

}  // namespace iiface_server
