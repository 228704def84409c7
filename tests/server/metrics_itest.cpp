// GET /metrics over real HTTP: the Prometheus text is well formed (every family declared with
// HELP and TYPE before its samples, histogram buckets cumulative up to +Inf = _count), and its
// counters, histograms and gauges move with the deliveries, refusals and searches the server serves.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "pg_cluster.h"
#include "server_fixture.h"

namespace server_test {
namespace {

using iiface_test::ShareConfig;

// One scrape, read as Prometheus reads it.
struct Scrape {
  std::map<std::string, double> samples;     // by "name{labels}", as written
  std::map<std::string, std::string> types;  // family -> counter, gauge or histogram

  // The sample's value; a failure when the scrape lacks it.
  double operator[](const std::string& key) const {
    auto it = samples.find(key);
    if (it == samples.end()) {
      ADD_FAILURE() << "no sample " << key;
      return -1;
    }
    return it->second;
  }
};

// The family a sample belongs to: a histogram's _bucket, _sum and _count samples are its own.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    size_t n = std::string(suffix).size();
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
      std::string base = name.substr(0, name.size() - n);
      auto it = types.find(base);
      if (it != types.end() && it->second == "histogram") return base;
    }
  }
  return name;
}

Scrape parse(const std::string& text) {
  Scrape s;
  std::set<std::string> helped;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# HELP ", 0) == 0) {
      helped.insert(line.substr(7, line.find(' ', 7) - 7));
    } else if (line.rfind("# TYPE ", 0) == 0) {
      std::string rest = line.substr(7);
      std::string name = rest.substr(0, rest.find(' '));
      EXPECT_TRUE(helped.count(name)) << "TYPE before HELP: " << line;
      s.types[name] = rest.substr(rest.find(' ') + 1);
    } else {
      size_t space = line.rfind(' ');
      if (space == std::string::npos) {
        ADD_FAILURE() << "not a sample: " << line;
        continue;
      }
      std::string key = line.substr(0, space);
      std::string family = family_of(key.substr(0, key.find('{')), s.types);
      EXPECT_TRUE(s.types.count(family)) << "a sample of an undeclared family: " << line;
      EXPECT_TRUE(s.samples.emplace(key, std::stod(line.substr(space + 1))).second) << "twice: " << line;
    }
  }
  return s;
}

// The buckets of a histogram rise with their bounds and end at +Inf with the count.
void expect_cumulative(const Scrape& s, const std::string& name) {
  const std::string prefix = name + "_bucket{le=\"";
  std::vector<std::pair<double, double>> by_bound;
  for (const auto& kv : s.samples)
    if (kv.first.rfind(prefix, 0) == 0 && kv.first.find("+Inf") == std::string::npos)
      by_bound.emplace_back(std::stod(kv.first.substr(prefix.size())), kv.second);
  EXPECT_GE(by_bound.size(), 8u) << name;
  std::sort(by_bound.begin(), by_bound.end());
  double last = 0;
  for (const auto& b : by_bound) {
    EXPECT_GE(b.second, last) << name << " le=" << b.first;
    last = b.second;
  }
  EXPECT_LE(last, s[prefix + "+Inf\"}"]) << name;
  EXPECT_EQ(s[prefix + "+Inf\"}"], s[name + "_count"]) << name;
}

class MetricsTest : public ServerTest {
 protected:
  MetricsTest() : ServerTest({ShareConfig{}, iiface_test::cloud_share()}) {}
  uint64_t sc(size_t k) const { return share(k).subclient_id; }
  std::string root(size_t k) const { return iiface_server::Store::root_guid(sc(k)); }
  Scrape scrape() {
    auto res = client().Get("/metrics");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "GET /metrics failed";
      return {};
    }
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    Scrape s = parse(res->body);
    expect_cumulative(s, "iiface_server_ingest_duration_seconds");
    expect_cumulative(s, "iiface_server_search_duration_seconds");
    return s;
  }
  bool control(const std::string& what) {
    auto res = client().Post("/control/" + what, "", "text/plain");
    return res && res->status == 200;
  }
  // What the store takes on disk, as the server should report it while nothing writes.
  uint64_t store_file_bytes() {
    uint64_t total = 0;
    for (const char* name : {"/index.db", "/index.db-wal"}) {
      struct stat st;
      if (stat((ref_->data_dir() + name).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
    }
    return total;
  }
};

constexpr const char* kCompleted = "iiface_server_transactions_total{status=\"completed\"}";
constexpr const char* kFailed = "iiface_server_transactions_total{status=\"failed\"}";
constexpr const char* kLines = "iiface_server_lines_ingested_total";
constexpr const char* kSubmitted = "iiface_server_transactions_submitted_total";
constexpr const char* kIngests = "iiface_server_ingest_duration_seconds_count";
constexpr const char* kSearchesOk = "iiface_server_searches_total{result=\"ok\"}";
constexpr const char* kSearchesError = "iiface_server_searches_total{result=\"error\"}";
constexpr const char* kSearchCount = "iiface_server_search_duration_seconds_count";

TEST_F(MetricsTest, CountersAndHistogramsMoveWithWhatTheServerDoes) {
  Scrape start = scrape();
  EXPECT_EQ(start.types["iiface_server_transactions_total"], "counter");
  EXPECT_EQ(start.types["iiface_server_ingest_duration_seconds"], "histogram");
  EXPECT_EQ(start.types["iiface_server_queue_depth"], "gauge");
  for (const char* key : {kCompleted, kFailed, kLines, kSubmitted, kIngests, kSearchesOk, kSearchesError})
    EXPECT_EQ(start[key], 0) << key;

  struct Step {
    const char* name;
    std::function<void()> act;
    std::map<std::string, double> moves;  // samples that change, by how much; the others stay
  };
  const std::string good = add_dir("vd", "od", root(0), "docs", 100).str() +
                           add_item("va", "oa", "od", "a.txt", 110).str() + add_item("vb", "ob", "od", "b.txt", 111).str();
  const std::string bad = add_item("vc", "oc", "od", "c.txt", 112).str() + "not an entry line|\n";
  const std::vector<Step> steps = {
      {"a delivery of three lines", [&] { ASSERT_EQ(3, apply(good)); },
       {{kCompleted, 1}, {kLines, 3}, {kSubmitted, 1}, {kIngests, 1}}},
      {"a file with a bad line: applied as nothing", [&] { ASSERT_EQ(4, apply(bad)); },
       {{kFailed, 1}, {kSubmitted, 1}, {kIngests, 1}}},
      {"a failure forced by a control: never applied",
       [&] {
         ASSERT_TRUE(control("fail_transactions?count=1&status=4"));
         ASSERT_EQ(4, apply(good));
       },
       {{kFailed, 1}, {kSubmitted, 1}}},
      {"a submission refused by a control",
       [&] {
         ASSERT_TRUE(control("refuse_transactions?count=1"));
         ASSERT_EQ(500, submit(good).first);
       },
       {{"iiface_server_submissions_refused_total{reason=\"test_control\"}", 1}}},
      {"a second submission while one is open",
       [&] {
         auto first = submit(add_item("ve", "oe", root(0), "e.txt", 120));
         ASSERT_EQ(200, first.first);
         ASSERT_EQ(409, submit(good).first);
         ASSERT_EQ(3, wait(first.second));
       },
       {{"iiface_server_submissions_refused_total{reason=\"open_transaction\"}", 1}, {kSubmitted, 1},
        {kCompleted, 1}, {kLines, 1}, {kIngests, 1}}},
      {"a search", [&] { EXPECT_EQ(1u, search(Search(share(), true, 1).key("CONTENTID", "oa")).items.size()); },
       {{kSearchesOk, 1}, {kSearchCount, 1}}},
      {"a search answered with an error",
       [&] {
         ASSERT_TRUE(control("search_errors?count=1&code=5"));
         search(Search(share(), true, 1).key("CONTENTID", "oa"));
       },
       {{kSearchesError, 1}, {kSearchCount, 1}}},
  };
  Scrape before = start;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    Scrape after = scrape();
    for (const auto& kv : before.samples) {
      if (kv.first.find("_bucket") != std::string::npos || kv.first.find("_sum") != std::string::npos ||
          kv.first == "iiface_server_store_bytes")
        continue;
      auto move = step.moves.find(kv.first);
      EXPECT_EQ(after[kv.first] - kv.second, move == step.moves.end() ? 0 : move->second) << kv.first;
    }
    before = after;
  }
  // The delivery took time, counted in the sum; every observation fell in some bucket.
  EXPECT_GT(before["iiface_server_ingest_duration_seconds_sum"], 0);
  EXPECT_GT(before["iiface_server_search_duration_seconds_sum"], 0);
  // SQLite's are the files of the data directory; PostgreSQL's those of the item table in its cluster.
  if (!iiface_test::pg_store_wanted()) {
    EXPECT_EQ(before["iiface_server_store_bytes"], static_cast<double>(store_file_bytes()));
  }
  EXPECT_GT(before["iiface_server_store_bytes"], 0);
}

TEST_F(MetricsTest, GaugesTellTheQueueAndTheOpenTransactions) {
  server().controls().hold_worker(true);
  auto held = submit(add_item("va", "oa", root(0), "a.txt", 10), sc(0));
  ASSERT_EQ(200, held.first);
  ASSERT_TRUE(server().controls().wait_until_held(30000));
  Scrape one = scrape();
  EXPECT_EQ(one["iiface_server_queue_depth"], 0);  // taken by the worker, held there
  EXPECT_EQ(one["iiface_server_open_transactions"], 1);

  auto queued = submit(add_item("vb", "ob", root(1), "b.txt", 10), sc(1));
  ASSERT_EQ(200, queued.first);
  Scrape two = scrape();
  EXPECT_EQ(two["iiface_server_queue_depth"], 1);
  EXPECT_EQ(two["iiface_server_open_transactions"], 2);

  server().controls().hold_worker(false);
  EXPECT_EQ(3, wait(held.second, sc(0)));
  EXPECT_EQ(3, wait(queued.second, sc(1)));
  Scrape done = scrape();
  EXPECT_EQ(done["iiface_server_queue_depth"], 0);
  EXPECT_EQ(done["iiface_server_open_transactions"], 0);  // a wait that reported the end closed each
  EXPECT_EQ(done[kCompleted], 2);
  EXPECT_EQ(done[kLines], 2);
}

TEST_F(MetricsTest, AScrapeIsNeitherDroppedNorDelayedNorUsesUpAControl) {
  ASSERT_TRUE(control("drop?count=1"));
  EXPECT_EQ(scrape()[kSearchesOk], 0);  // answered whole
  // The drop is still armed for the next request that is not a scrape.
  httplib::Client c = client();
  auto dropped = c.Post("/RKWebService.svc/doWebSearch", Search(share(), true, 1).xml(), "application/xml");
  EXPECT_FALSE(dropped && dropped->status == 200 && !dropped->body.empty());
  EXPECT_EQ(scrape()[kSearchesOk], 0);
}

}  // namespace
}  // namespace server_test
