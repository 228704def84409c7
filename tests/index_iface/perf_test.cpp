// Counters, status texts and the process-wide timing figures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "host_config.h"
#include "iface_peer.h"
#include "index_iface_perf.h"
#include "log_capture.h"
#include "platform_info.h"
#include "ref_server.h"

namespace {

// The order matters: the first test pairs position i here with position i of its own list of
// counter fields, so a new key needs its field added at the same place.
const char* const kKeys[] = {"index.adds",          "index.updates",         "index.deletes",
                             "index.renames",       "index.finds",           "index.browse_extents",
                             "index.browse_children", "index.flush_successes", "index.flush_fails",
                             "index.delay_ms",      "index.generations_set_aside"};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

class counters : public ::testing::Test {
 protected:
  // The members are built in the order of their declaration, since iface_ takes args_ and peer_
  // wraps iface_. No init() is called, so these tests need neither the directory nor a server.
  counters() : args_(index_iface_peer::make_args("/nonexistent", "share")), iface_(args_), peer_(iface_) {}
  index_iface::args args_;
  index_iface iface_;
  index_iface_peer peer_;
};

TEST_F(counters, every_key_is_reported_and_cleared) {
  // One foreign entry and one outdated value go in: the call must overwrite "index.adds" and leave
  // "other" alone. The map then holds 12 entries, the 11 keys and "other".
  std::map<std::string, std::string> out = {{"other", "x"}, {"index.adds", "stale"}};
  iface_.get_counters(out);
  EXPECT_EQ(out.size(), kKeyCount + 1);
  EXPECT_EQ(out["other"], "x");
  for (const char* k : kKeys) EXPECT_EQ(out[k], "0") << k;

  std::atomic<uint64_t>* fields[] = {&peer_.stats().adds, &peer_.stats().updates, &peer_.stats().deletes,
                                     &peer_.stats().renames, &peer_.stats().finds, &peer_.stats().browse_extents,
                                     &peer_.stats().browse_children, &peer_.stats().flush_successes,
                                     &peer_.stats().flush_fails, &peer_.stats().delay_ms,
                                     &peer_.stats().generations_set_aside};
  static_assert(sizeof fields / sizeof fields[0] == kKeyCount, "one field per key");
  // Each field gets a different value, adds 1 up to generations_set_aside 11, so two keys that
  // report each other's field are noticed.
  for (size_t i = 0; i < kKeyCount; ++i) *fields[i] = i + 1;
  iface_.get_counters(out);
  for (size_t i = 0; i < kKeyCount; ++i) EXPECT_EQ(out[kKeys[i]], std::to_string(i + 1)) << kKeys[i];
  iface_.clear_counters();
  // The map still holds 1 to 11 from the previous call, so zeros here show that cleared counters
  // are written out and not skipped.
  iface_.get_counters(out);
  for (const char* k : kKeys) EXPECT_EQ(out[k], "0") << k;
}

// The query and flush texts are separate: the query text goes from empty to "operational" to
// "failed" while the flush text stays empty throughout.
TEST_F(counters, status_texts_start_empty_and_follow_the_setters) {
  EXPECT_EQ(iface_.get_query_status_msg(), "");
  EXPECT_EQ(iface_.get_flush_status_msg(), "");
  peer_.set_query_msg_success();
  EXPECT_EQ(iface_.get_query_status_msg(), "operational");
  peer_.set_query_msg_failed();
  EXPECT_EQ(iface_.get_query_status_msg(), "failed");
  EXPECT_EQ(iface_.get_flush_status_msg(), "");
}

// Writes a host configuration with the given Wexa lines and makes it current.
void use_host_config(const std::string& dir, const std::string& wexa_lines) {
  std::string path = dir + "/host.ini";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Reload() reads it. A second call replaces the earlier content.
  std::ofstream(path) << "[Wexa]\n" << wexa_lines;
  setenv("INDEX_IFACE_HOST_CONFIG", path.c_str(), 1);
  // ASSERT_TRUE needs a function that returns void. A failure ends only this helper and marks the
  // test as failed.
  ASSERT_TRUE(host_config::Reload());
}

// One program per test file, so the process-wide state starts fresh here: disabled first, enabled
// after, and never disabled again.
TEST(timing, disabled_by_setting_then_enabled_once_for_every_object) {
  iiface_test::TempDir dir;
  index_iface::args args = index_iface_peer::make_args("/nonexistent", "share");
  index_iface a(args), b(args);
  index_iface_peer pa(a), pb(b);
  {
    ScopedLogCapture capture(1);
    use_host_config(dir.path(), "nwexaDisablePerfCounters=1\n");
    RKPlatformInfo settings;
    pa.init_perf(settings);
    pb.init_perf(settings);
    // One message from each of the two objects.
    EXPECT_EQ(capture.log().count("INDEX_IFACE: Info: performance counters are disabled."), 2);
    EXPECT_FALSE(g_enable_perf);
    EXPECT_EQ(g_idx_iface_perf_counter, nullptr);
    { idx_iface_perf_timer untimed("index_iface::find_by_guid()", IDX_PERF_FIND_BY_GUID); }
    // Neither the timer above nor this report has a counter object to work on, and both must pass
    // quietly.
    index_iface_log_perf_counters("label");
    EXPECT_FALSE(capture.log().contains("PERF:"));
  }
  // Without the disabling line the counters are on by default.
  use_host_config(dir.path(), "");
  RKPlatformInfo settings;
  pa.init_perf(settings);
  ASSERT_TRUE(g_enable_perf);
  ThrdPerfCounter* shared = g_idx_iface_perf_counter;
  ASSERT_NE(shared, nullptr);
  pb.init_perf(settings);
  EXPECT_EQ(g_idx_iface_perf_counter, shared);  // one object for the process
  EXPECT_EQ(shared->m_nReportIntervalSec, 300);

  std::vector<ThrdPerfCounter::Figures> rows = shared->Snapshot();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kIdxIfacePerfRows));
  // The rows must follow the table's order, because Snapshot() is indexed by row constants such as
  // IDX_PERF_FIND_BY_GUID further down.
  for (int i = 0; i < kIdxIfacePerfRows; ++i) {
    EXPECT_EQ(rows[i].id, g_idx_iface_perf_counters[i].id);
    EXPECT_EQ(rows[i].name, g_idx_iface_perf_counters[i].name);
  }
  // The loop only compares the rows with the table itself; this literal also pins one name to its
  // position.
  EXPECT_EQ(rows[7].name, "browse_extents_not_backed_up");

  { idx_iface_perf_timer timed("index_iface::find_by_guid()", IDX_PERF_FIND_BY_GUID); }
  // The timer records when its braces close. The count of 1 also shows that the timer run while
  // disabled left nothing behind.
  EXPECT_EQ(shared->Snapshot()[IDX_PERF_FIND_BY_GUID].count, 1u);
  {
    ScopedLogCapture capture(1);
    index_iface_log_perf_counters("my label");
    EXPECT_EQ(capture.log().count("PERF: [my label] [For All The Files]"), kIdxIfacePerfRows);
  }
  // The figures belong to the process, so clearing through one object clears them for b too.
  a.clear_counters();  // resets the shared figures as well
  EXPECT_EQ(shared->Snapshot()[IDX_PERF_FIND_BY_GUID].count, 0u);
  unsetenv("INDEX_IFACE_HOST_CONFIG");
}

}  // namespace
