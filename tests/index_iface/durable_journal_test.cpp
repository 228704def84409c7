// Durability 1 of the journal: what its callers were told is on disk is there after a simulated
// power loss, with callers on many threads sharing syncs, and a failed sync is answered and refuses
// the changes after it; durability 0 syncs nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_seam.h"
#include "iface_peer.h"
#include "log_capture.h"
#include "power_loss.h"
#include "ref_server.h"

namespace {

index_iface_props change(int thread, int k) {
  index_iface_props p;
  p.object_guid = "O" + std::to_string(thread) + "-" + std::to_string(k);
  p.version_guid = "V1";
  p.parent_guid = "DIR";
  p.path = "/dir/" + p.object_guid;
  p.vtime = 1700000000000000000LL;
  return p;
}

class durable_journal : public ::testing::Test {
 protected:
  // The share on a journal in a fresh directory under the simulated power loss, durable or not.
  void set_up(bool durable) {
    power_loss::Begin(dir_.path());
    args_ = index_iface_peer::make_args(dir_.path().c_str(), "share", nullptr, 12, 1u << 20);
    iface_ = std::make_unique<index_iface>(args_);
    peer_ = std::make_unique<index_iface_peer>(*iface_);
    peer_->set_durable(durable);
    journal_ = dir_.path() + "/collect_file_0000000001";
    ASSERT_EQ(0, peer_->set_up_local(journal_));
  }
  void TearDown() override {
    fault_seam::Disarm();
    power_loss::End();
  }
  // The object ids whose lines the journal holds after a power loss now.
  std::set<std::string> journal_after_power_loss() {
    EXPECT_EQ("", power_loss::Crash());
    std::ifstream in(journal_, std::ios::binary);
    std::set<std::string> ids;
    for (std::string line; std::getline(in, line);) {
      for (int t = 0; t < 8; ++t)
        for (int k = 0; k < 50; ++k) {
          const std::string id = change(t, k).object_guid;
          if (line.find(">" + id + "|") != std::string::npos) ids.insert(id);  // a tag's value, whole
        }
    }
    return ids;
  }
  // threads threads add per_thread changes each; the acknowledged ones are remembered.
  void add_concurrently(int threads, int per_thread) {
    std::vector<std::thread> pool;
    std::vector<std::vector<std::string>> acked(threads);
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (int k = 0; k < per_thread; ++k)
          if (iface_->add_item(change(t, k)) == 0) acked[t].push_back(change(t, k).object_guid);
      });
    for (auto& th : pool) th.join();
    for (const auto& a : acked) acked_.insert(a.begin(), a.end());
  }

  iiface_test::TempDir dir_;
  index_iface::args args_;
  std::unique_ptr<index_iface> iface_;
  std::unique_ptr<index_iface_peer> peer_;
  std::string journal_;
  std::set<std::string> acked_;
};

TEST_F(durable_journal, changes_acknowledged_on_many_threads_survive_a_power_loss) {
  set_up(true);
  add_concurrently(8, 50);
  EXPECT_EQ(400u, acked_.size());
  EXPECT_LE(power_loss::SyncCount(), 400 + 2) << "at most one sync per change beside the journal's own two";
  EXPECT_EQ(acked_, journal_after_power_loss());
}

TEST_F(durable_journal, without_durability_nothing_is_synced_and_a_power_loss_takes_the_changes) {
  set_up(false);
  add_concurrently(2, 20);
  EXPECT_EQ(40u, acked_.size());
  EXPECT_EQ(0, power_loss::SyncCount());
  EXPECT_TRUE(journal_after_power_loss().empty()) << "the journal was never synced, nor its name";
}

TEST_F(durable_journal, a_failed_sync_answers_its_change_and_refuses_the_next_ones) {
  set_up(true);
  ScopedLogCapture cap(-1);
  ASSERT_EQ(0, iface_->add_item(change(0, 0)));
  acked_.insert(change(0, 0).object_guid);
  fault_seam::ArmError(fault_seam::Op::kFileSync, 1, EIO, "collect_file_");
  EXPECT_EQ(EIO, iface_->add_item(change(0, 1)));
  EXPECT_EQ(1, fault_seam::FiredCount());
  EXPECT_TRUE(cap.log().contains("not known to be on disk"));
  // A later sync that succeeds proves nothing of the pages the failed one lost: refused.
  EXPECT_EQ(EIO, iface_->add_item(change(0, 2)));
  EXPECT_EQ(acked_, journal_after_power_loss());
}

}  // namespace
