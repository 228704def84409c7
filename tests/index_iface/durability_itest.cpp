// What is acknowledged is kept: a journal cut at every byte offset, the Nth file call of each kind
// failed for every N, and, with durability 1, a power loss at every sync point of a workload.
//
// Each loop has one invariant, checked against the real reference server after a restart and a
// delivery: every change acknowledged is there, no change that failed is (a change whose sync failed
// is in doubt: in the journal, not known to be on disk), and no delivered change is undone. The
// runs in CI are a few dozen changes each; INDEX_IFACE_SOAK_CHANGES sets a longer workload (the soak
// command in docs/host_config.md).
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "entry_line.h"
#include "fault_seam.h"
#include "log_capture.h"
#include "power_loss.h"
#include "share_fixture.h"

using namespace iiface_test;

namespace {

constexpr char kSyncFolder[] = "/5";

int workload_changes(int ci_default) {
  const char* soak = getenv("INDEX_IFACE_SOAK_CHANGES");
  return soak != nullptr && atoi(soak) > 0 ? atoi(soak) : ci_default;
}

// What the caller was told of each object: present (an acknowledged add last), absent (an
// acknowledged delete last), or in doubt (a later change failed where it may still have been kept).
struct Acknowledged {
  std::map<std::string, bool> present;
  std::set<std::string> in_doubt;
  int acked = 0, failed = 0;
};

class DurabilityTest : public ShareFixture {
 protected:
  void TearDown() override {
    fault_seam::Disarm();
    power_loss::End();
  }

  // A fresh index root for one run; runs share the server, and each names its objects apart.
  void fresh_root(const std::string& name) {
    iface_.reset();
    index_root_ = dir_.path() + "/" + name;
    ASSERT_EQ(0, mkdir(index_root_.c_str(), 0755));
  }
  void durable_config() { install_config({{"nDurability", "1"}, {"nDisableJournalSave", "1"}}); }

  int start() {
    iface_ = make_iface();
    return iface_->init();
  }

  static index_iface_props object(const std::string& prefix, int k) {
    return file_props(prefix + "f" + std::to_string(k));
  }
  // Change k of the workload: every fifth deletes the object added two changes before, the others add
  // one more; a flush after every tenth. failures_in_doubt: a failed change may still be kept.
  void run_workload(const std::string& prefix, int changes, Acknowledged& ack, bool failures_in_doubt) {
    for (int k = 0; k < changes; ++k) {
      const bool del = k % 5 == 4;
      index_iface_props p = object(prefix, del ? k - 2 : k);
      int r;
      if (del) {
        p.dtime = 1700000100;
        r = iface_->delete_item(p);
      } else {
        r = iface_->add_item(p);
      }
      if (r == 0) {
        ack.present[p.object_guid] = !del;
        ack.in_doubt.erase(p.object_guid);
        ++ack.acked;
      } else {
        if (failures_in_doubt) ack.in_doubt.insert(p.object_guid);
        ack.present.emplace(p.object_guid, false);  // an add that failed was never there
        ++ack.failed;
      }
      if (k % 10 == 9) (void)iface_->flush();  // a failed delivery is retried by the next one
    }
  }
  // Delivers what is pending; the fault has stopped, so the share recovers within a few tries.
  bool deliver() {
    for (int k = 0; k < 8; ++k)
      if (iface_->flush() == 0) return true;
    return false;
  }
  // The objects with a version not deleted, from one read of the store: the runs of a soak share the
  // server, so a read per object would make each check grow with every run before it.
  std::set<std::string> live_objects() {
    std::set<std::string> out;
    for (const auto& v : stored())
      if (v.dtime <= 0) out.insert(v.object_guid);
    return out;
  }
  bool live(const std::string& guid) { return live_objects().count(guid) > 0; }
  void expect_index_matches(const Acknowledged& ack, const std::string& when) {
    SCOPED_TRACE(when);
    const std::set<std::string> live_now = live_objects();
    for (const auto& [guid, present] : ack.present) {
      if (ack.in_doubt.count(guid)) continue;
      EXPECT_EQ(present, live_now.count(guid) > 0) << guid << (present ? " was acknowledged and is lost"
                                                         : " was deleted or never acknowledged, yet is there");
    }
  }
  // Every journal left in the share's folder holds whole lines only.
  void expect_whole_journals() {
    for (const auto& e : std::filesystem::directory_iterator(collect_dir())) {
      const std::string leaf = e.path().filename().string();
      if (leaf.rfind("collect_file_", 0) != 0) continue;
      const std::string text = read_text(e.path().string());
      EXPECT_TRUE(text.empty() || text.back() == '\n') << leaf << " ends in part of a line";
    }
  }
  // The share after the fault: delivered, restarted on its journals, delivered again; the index must
  // answer the acknowledged set each time.
  void expect_recovered(const Acknowledged& ack) {
    EXPECT_TRUE(deliver()) << "no recovery once the fault stopped";
    expect_index_matches(ack, "after the fault stopped");
    iface_.reset();
    expect_whole_journals();
    ASSERT_EQ(0, start()) << "the restart after the fault";
    EXPECT_TRUE(deliver());
    expect_index_matches(ack, "after the restart");
  }

  ScopedLogCapture quiet_{-2};  // the faults' error messages are expected; outlives iface_
  std::unique_ptr<index_iface> iface_;
};

TEST_F(DurabilityTest, every_byte_offset_cut_of_a_journal_replays_its_whole_lines_or_is_refused) {
  constexpr int kLines = 6;
  std::vector<size_t> line_end;
  std::string text;
  for (int k = 0; k < kLines; ++k) {
    text += build_entry_line(index_iface_props::IDX_OP_ADD, object("cut-", k), true, kSyncFolder);
    line_end.push_back(text.size());
  }
  ASSERT_LT(text.size(), 4096u) << "a cut on a page boundary would be a torn append, not a damaged journal";
  int most_replayed = 0;  // the server keeps what earlier cuts delivered
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    fresh_root("cut" + std::to_string(cut));
    ASSERT_EQ(0, mkdir(collect_dir().c_str(), 0755));
    write_text(journal_path(1), text.substr(0, cut));
    const int whole = static_cast<int>(std::upper_bound(line_end.begin(), line_end.end(), cut) - line_end.begin());
    const bool on_line_end = cut == 0 || (whole > 0 && line_end[whole - 1] == cut);
    ScopedLogCapture cap(-1);
    const int r = start();
    if (!on_line_end) {
      EXPECT_NE(0, r) << "a cut inside a line must refuse the start";
      const std::string offset = "offset [" + std::to_string(whole == 0 ? 0 : line_end[whole - 1]) + "]";
      EXPECT_TRUE(cap.log().contains(journal_path(1))) << "the refusal names the journal";
      EXPECT_TRUE(cap.log().contains(offset)) << "the refusal names " << offset;
      EXPECT_EQ(text.substr(0, cut), read_text(journal_path(1))) << "a refused journal is left as it was";
      continue;
    }
    ASSERT_EQ(0, r);
    most_replayed = std::max(most_replayed, whole);
    for (int k = 0; k < kLines; ++k) {
      index_iface_props found;
      index_iface_browse_fields by_path;
      const std::string path = object("cut-", k).path;
      by_path.path = path.c_str();
      EXPECT_EQ(k < most_replayed ? 0 : 2, iface_->find_by_path(by_path, found)) << path;
      EXPECT_EQ(k < most_replayed, live(object("cut-", k).object_guid)) << path;
    }
  }
}

struct FaultKind {
  const char* what;
  fault_seam::Op op;
  int errnum;         // 0: a short write
  bool leaves_doubt;  // a change that fails of it may still be kept (its line was written)
};

const FaultKind kFaultKinds[] = {
    {"write EIO", fault_seam::Op::kFileWrite, EIO, false},
    {"write ENOSPC", fault_seam::Op::kFileWrite, ENOSPC, false},
    {"short write", fault_seam::Op::kFileWrite, 0, false},
    {"fdatasync EIO", fault_seam::Op::kFileSync, EIO, true},
    {"fdatasync ENOSPC", fault_seam::Op::kFileSync, ENOSPC, true},
    {"ftruncate EIO", fault_seam::Op::kFileTruncate, EIO, false},
    {"open ENOSPC", fault_seam::Op::kFileOpen, ENOSPC, false},
    {"read EIO", fault_seam::Op::kFileRead, EIO, false},
    {"close EIO", fault_seam::Op::kFileClose, EIO, false},
    {"unlink EIO", fault_seam::Op::kFileDelete, EIO, false},
    {"rename EIO", fault_seam::Op::kFileRename, EIO, false},
    {"mkdir EIO", fault_seam::Op::kDirCreate, EIO, false},
};

TEST_F(DurabilityTest, failing_the_nth_file_call_of_each_kind_loses_and_undoes_nothing_acknowledged) {
  durable_config();
  const int changes = workload_changes(30);
  int run = 0;
  // A soak may split the kinds over several processes (INDEX_IFACE_SOAK_KIND names one).
  const char* only = getenv("INDEX_IFACE_SOAK_KIND");
  for (const FaultKind& kind : kFaultKinds) {
    if (only != nullptr && *only != '\0' && std::string(only) != kind.what) continue;
    // Every N, until the workload makes fewer calls of the kind than N.
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(kind.what) + ", call " + std::to_string(nth));
      const std::string prefix = "r" + std::to_string(++run) + "-";
      fresh_root("n" + std::to_string(run));
      if (kind.errnum == 0) fault_seam::ArmShortWrite(nth, 1);
      else fault_seam::ArmError(kind.op, nth, kind.errnum);
      Acknowledged ack;
      const int r = start();
      if (r == 0) run_workload(prefix, changes, ack, kind.leaves_doubt);
      const bool fired = fault_seam::FiredCount() > 0;
      fault_seam::Disarm();
      if (r != 0) {
        EXPECT_TRUE(fired) << "init failed without a fault [" << r << "]";
        iface_.reset();
        ASSERT_EQ(0, start()) << "a start after a failed one, once the fault stopped";
        run_workload(prefix, changes, ack, false);
      }
      expect_recovered(ack);
      if (HasFailure()) return;  // one failing case tells the story; the rest would repeat it
      if (!fired) break;
    }
  }
  RecordProperty("runs", run);
}

TEST_F(DurabilityTest, power_loss_at_every_sync_point_keeps_every_acknowledged_change) {
  durable_config();
  const int changes = workload_changes(30);
  // A first run counts the sync points of the workload.
  fresh_root("count");
  power_loss::Begin(index_root_);
  Acknowledged counted;
  ASSERT_EQ(0, start());
  run_workload("count-", changes, counted, false);
  iface_.reset();
  const int sync_points = power_loss::SyncCount();
  power_loss::End();
  ASSERT_GT(sync_points, changes / 2) << "durability 1 syncs at least once per change group";
  RecordProperty("sync_points", sync_points);

  for (int point = 1; point <= sync_points + 1; ++point) {
    SCOPED_TRACE("power lost after sync " + std::to_string(point) + " of " + std::to_string(sync_points));
    const std::string prefix = "p" + std::to_string(point) + "-";
    fresh_root("p" + std::to_string(point));
    power_loss::Begin(index_root_);
    power_loss::FailAfterSync(point);
    Acknowledged ack;
    if (start() == 0) run_workload(prefix, changes, ack, true);  // after the loss nothing is acknowledged
    iface_.reset();
    EXPECT_EQ("", power_loss::Crash());
    ASSERT_EQ(0, start()) << "the start after the power loss";
    EXPECT_TRUE(deliver());
    expect_index_matches(ack, "after the power loss");
    if (HasFailure()) return;
  }
}

}  // namespace
