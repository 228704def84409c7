// SIGINT or SIGTERM during `iiface index` of a big tree: the walk stops at the next entry, what was
// recorded is delivered, the summary is printed and the exit code is 128 + the signal; everything
// recorded is found afterwards, and the same command again records the rest.
//
// The walk cannot finish before the signal comes: the server's worker is held at the first
// transaction, so the library's throttle slows the recording more and more as the next generation
// grows. The test releases the worker once the signal is sent, so that the final flush delivers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "http_client.h"
#include "iiface_runner.h"
#include "index_vs_tree.h"
#include "ref_server.h"

namespace iiface_test {
namespace {

constexpr int kDirs = 30, kFilesPerDir = 100;  // 3030 entries
constexpr int kFlushCount = 100;

class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = tmp_.path() + "/tree";
    data_ = tmp_.path() + "/data";
    ASSERT_EQ(mkdir(tree_.c_str(), 0755), 0);
  }
  RunResult iiface(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--data", data_};
    all.insert(all.end(), args.begin(), args.end());
    return run_iiface(tmp_.path() + "/run" + std::to_string(runs_++), all);
  }
  void fill_tree() {
    for (int d = 0; d < kDirs; ++d) {
      std::string dir = tree_ + "/d" + std::to_string(d);
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      for (int f = 0; f < kFilesPerDir; ++f) std::ofstream(dir + "/f" + std::to_string(f)) << std::string(f, 'z');
    }
  }
  // The server's test control, on the server that `iiface server` runs for the data directory.
  void control(const std::string& what) {
    http_client::Reply r = post_server_control(data_, what);
    ASSERT_EQ(r.status, 200) << what << ": " << r.body;
  }
  // Entry lines in the share's journals: what the recording process has recorded so far.
  size_t journalled_lines() {
    size_t lines = 0;
    const std::string dir = data_ + "/index/tree";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    while (struct dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind("collect_file_", 0) != 0) continue;
      std::string text = read_file_text(dir + "/" + e->d_name);
      lines += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    closedir(d);
    return lines;
  }
  bool wait_for_lines(size_t n, int max_seconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    while (journalled_lines() < n)
      if (std::chrono::steady_clock::now() > end) return false;
      else poll(nullptr, 0, 5);
    return true;
  }

  TempDir tmp_;
  std::string tree_, data_;
  int runs_ = 0;
};

struct Case {
  int signal_number;
  bool json;
};

class InterruptedBy : public Interrupted, public ::testing::WithParamInterface<Case> {};

TEST_P(InterruptedBy, the_walk_stops_delivers_what_it_recorded_and_tells_so) {
  const Case c = GetParam();
  ASSERT_EQ(iiface({"index", tree_, "--no-progress"}).exit_code, 0);  // registers the empty share
  LiveIiface server(tmp_.path() + "/server", {"--data", data_, "server", "--port", "0"});
  ASSERT_TRUE(server.wait_for("listening at")) << server.err();
  fill_tree();
  const std::map<std::string, DiskEntry> disk = scan_tree(tree_);
  ASSERT_EQ(disk.size(), static_cast<size_t>(kDirs * (kFilesPerDir + 1)));
  control("hold_worker?on=1");

  std::vector<std::string> args = {"--data", data_, "index", tree_, "--no-progress", "--flush-count",
                                   std::to_string(kFlushCount)};
  if (c.json) args.push_back("--json");
  LiveIiface index(tmp_.path() + "/index", args);
  ASSERT_TRUE(wait_for_lines(kFlushCount + kFlushCount / 2)) << index.err();
  index.send(c.signal_number);
  control("reset");  // the final flush can deliver now
  EXPECT_EQ(index.wait(), 128 + c.signal_number) << index.out() << index.err();

  long long recorded = 0;
  if (c.json) {
    Json summary = Json::parse(index.out());
    EXPECT_EQ(summary["interrupted"].text, "true");
    EXPECT_EQ(summary["limit_reached"].text, "false");
    EXPECT_EQ(summary["reconciled"].text, "false");
    EXPECT_GE(summary["flushes"].num(), 1);
    recorded = summary["recorded"].num();
  } else {
    const std::string out = index.out();
    EXPECT_NE(out.find(c.signal_number == SIGINT ? "Interrupted by SIGINT" : "Interrupted by SIGTERM"),
              std::string::npos) << out;
    size_t at = out.find("Recorded ");
    ASSERT_NE(at, std::string::npos) << out;
    recorded = std::stoll(out.substr(at + 9));
  }
  EXPECT_GE(recorded, kFlushCount + kFlushCount / 2);
  EXPECT_LT(recorded, static_cast<long long>(disk.size()));

  // Everything recorded was delivered and is found, as it is on disk; nothing else is listed.
  RunResult ls = iiface({"ls", "/", "--recursive", "--json"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  std::multimap<std::string, Json> listed = listed_by_path(Json::parse(ls.out));
  EXPECT_EQ(static_cast<long long>(listed.size()), recorded);
  Differences d = compare_index(listed, disk, true);
  EXPECT_TRUE(d.repeated.empty() && d.stale.empty() && d.wrong.empty()) << describe(d);
  EXPECT_EQ(d.missing.size(), disk.size() - listed.size());

  // The same command again records the rest.
  RunResult again = iiface({"index", tree_, "--json", "--no-progress"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Json::parse(again.out)["interrupted"].text, "false");
  RunResult all = iiface({"ls", "/", "--recursive", "--json"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  Differences rest = compare_index(listed_by_path(Json::parse(all.out)), disk, true);
  EXPECT_TRUE(rest.none()) << describe(rest);
  EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedBy,
                         ::testing::Values(Case{SIGINT, true}, Case{SIGTERM, false}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.signal_number == SIGINT ? "SIGINT" : "SIGTERM") +
                                  (info.param.json ? "_json" : "_text");
                         });

}  // namespace
}  // namespace iiface_test
