/*
 * Counts what the server does and turns it into Prometheus text. The update methods change
 * counters under the Metrics mutex or pass durations to a histogram, which has a mutex of its own;
 * render then appends counters, histograms and the caller's gauges to one string through the small
 * formatting helpers. Because these locks are taken one after another, a scrape is consistent
 * within the counters and within each histogram, but not across them.
 */
#include "metrics.h"

#include <cstdio>

namespace iiface_server {
namespace {

// A collect file of a big generation takes seconds to apply; a search mostly well under one.
const std::vector<double> kIngestBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                           0.5,   1,      2.5,   5,    10,    30,   60,  120};
const std::vector<double> kSearchBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                           0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};

// Seventeen significant digits let a reader recover the exact double, at the price of 0.1 printing
// as 0.10000000000000001.
std::string number_text(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Six significant digits keep a bound as it was written, so 0.1 gives the label 0.1. Bounds that
// differ only beyond that would share a label.
std::string short_number(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void sample(std::string& out, const std::string& name, const std::string& labels, const std::string& value) {
  out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
}

// Label values are written unescaped, so they must hold no quote, backslash or newline.
void labeled(std::string& out, const char* name, const char* label, const std::map<std::string, uint64_t>& values) {
  for (const auto& kv : values) sample(out, name, std::string(label) + "=\"" + kv.first + "\"", std::to_string(kv.second));
}

std::string status_name(int status) {
  if (status == 3) return "completed";
  if (status == 4) return "failed";
  return std::to_string(status);  // only a test control forces another status
}

}  // namespace

// counts_ takes its size from bounds_, not from the moved-from argument, which works only while
// bounds_ is declared first in the class.
Histogram::Histogram(std::vector<double> upper_bounds)
    : bounds_(std::move(upper_bounds)), counts_(bounds_.size() + 1, 0) {}

void Histogram::observe(double value) {
  // Bounds are inclusive: with the ingest bounds, 0.0025 lands at index 1, 0.003 at index 2, and
  // 121 runs past the end to the +Inf slot. bounds_ is const, so the search needs no lock.
  size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_[i];
  sum_ += value;
  ++count_;
}

void Histogram::render(const std::string& name, std::string& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // Buckets are stored separately and added up only here: counts of 2, 0 and 1 come out as 2, 2
    // and 3.
    cumulative += counts_[i];
    sample(out, name + "_bucket", "le=\"" + short_number(bounds_[i]) + "\"", std::to_string(cumulative));
  }
  // count_ equals the sum of all slots, the last one included, because observe changes both under
  // the same lock.
  sample(out, name + "_bucket", "le=\"+Inf\"", std::to_string(count_));
  sample(out, name + "_sum", "", number_text(sum_));
  sample(out, name + "_count", "", std::to_string(count_));
}

Metrics::Metrics() : ingest_seconds_(kIngestBounds), search_seconds_(kSearchBounds) {
  // Every label value known beforehand shows from the start, at 0, so that a rate over the first
  // scrapes is not lost.
  ended_ = {{"completed", 0}, {"failed", 0}};
  refused_ = {{"open_transaction", 0}, {"test_control", 0}};
  searches_ = {{"ok", 0}, {"error", 0}};
}

// Takes the mutex itself, so a caller must not already hold it. A label not seen before starts a
// new series at 1.
void Metrics::count(std::map<std::string, uint64_t>& values, const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++values[label];
}

void Metrics::transaction_submitted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++submitted_;
}

void Metrics::submission_refused(const std::string& reason) { count(refused_, reason); }

// The status and its lines change under one lock, so no scrape sees the one without the other.
void Metrics::transaction_ended(int status, uint64_t lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++ended_[status_name(status)];
  lines_ += lines;
}

void Metrics::search_answered(double seconds, bool ok) {
  // Failed searches are timed too, in the same histogram as answered ones.
  search_seconds_.observe(seconds);
  count(searches_, ok ? "ok" : "error");
}

void Metrics::render_counters(std::string& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  family(out, "iiface_server_transactions_submitted_total", "counter", "Collect files accepted as transactions.");
  sample(out, "iiface_server_transactions_submitted_total", "", std::to_string(submitted_));
  family(out, "iiface_server_submissions_refused_total", "counter",
         "Submissions refused: one of the subclient's transactions was open, or a test control refused it.");
  labeled(out, "iiface_server_submissions_refused_total", "reason", refused_);
  family(out, "iiface_server_transactions_total", "counter", "Transactions that ended, by final status.");
  labeled(out, "iiface_server_transactions_total", "status", ended_);
  family(out, "iiface_server_lines_ingested_total", "counter", "Entry lines applied to the store by completed transactions.");
  sample(out, "iiface_server_lines_ingested_total", "", std::to_string(lines_));
  family(out, "iiface_server_searches_total", "counter", "Web searches answered, with results or with an error list.");
  labeled(out, "iiface_server_searches_total", "result", searches_);
}

std::string Metrics::render(const MetricGauges& g) const {
  std::string out;
  // The counters' lock is released on return, before the histograms take theirs.
  render_counters(out);
  family(out, "iiface_server_ingest_duration_seconds", "histogram", "Time to apply one collect file to the store.");
  ingest_seconds_.render("iiface_server_ingest_duration_seconds", out);
  family(out, "iiface_server_search_duration_seconds", "histogram", "Time to answer one web search.");
  search_seconds_.render("iiface_server_search_duration_seconds", out);
  family(out, "iiface_server_queue_depth", "gauge", "Transactions waiting for the worker.");
  sample(out, "iiface_server_queue_depth", "", std::to_string(g.queue_depth));
  family(out, "iiface_server_open_transactions", "gauge", "Transactions submitted and not yet ended for their sender.");
  sample(out, "iiface_server_open_transactions", "", std::to_string(g.open_transactions));
  family(out, "iiface_server_store_bytes", "gauge", "Bytes of the store on disk: the database and its write-ahead log.");
  sample(out, "iiface_server_store_bytes", "", std::to_string(g.store_bytes));
  return out;
}

}  // namespace iiface_server
