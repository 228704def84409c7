// The flush pipeline against the reference server over HTTP: generations switched on the timer and
// at the trigger, delivery, retries, refusal after repeated failures, a transaction left open, the
// hook file, status texts and counters, and the public flush.
#include <unistd.h>

#include <future>

#include "fault_seam.h"
#include "flush_gate.h"
#include "log_capture.h"
#include "share_fixture.h"

using namespace iiface_test;

namespace {

constexpr char kHeldAfterSwitch[] = "flush_entry.after_switch";

class FlushTest : public ShareFixture {
 protected:
  void TearDown() override { fault_seam::Disarm(); }
  static std::string counter(index_iface& i, const std::string& key) {
    std::map<std::string, std::string> c;
    i.get_counters(c);
    return c[key];
  }
  static bool status_is(index_iface& i, const std::string& text) { return i.get_flush_status_msg() == text; }
  // Adds files name0..name<n-1>; all must be accepted.
  static void add_files(index_iface& i, const std::string& name, int n) {
    for (int k = 0; k < n; ++k) ASSERT_EQ(i.add_item(file_props(name + std::to_string(k))), 0);
  }
};

TEST_F(FlushTest, flush_delivers_recorded_changes_and_retires_their_journal) {
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  ASSERT_EQ(iface->add_item(file_props("a.txt")), 0);
  ASSERT_EQ(iface->add_item(file_props("b.txt")), 0);
  EXPECT_FALSE(is_stored("O-a.txt"));

  ASSERT_EQ(iface->flush(), 0);
  auto a = stored_versions("O-a.txt");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].full_path, "/5/a.txt");
  EXPECT_TRUE(is_stored("O-b.txt"));
  EXPECT_EQ(iface->get_flush_status_msg(), "operational");
  EXPECT_EQ(counter(*iface, "index.flush_successes"), "1");
  EXPECT_EQ(counter(*iface, "index.flush_fails"), "0");
  // The delivered journal is gone (a copy is kept), the next one is current, no collect file stays.
  EXPECT_NE(access(journal_path(1).c_str(), F_OK), 0);
  EXPECT_EQ(access(journal_path(2).c_str(), F_OK), 0);
  EXPECT_NE(access(collect_file().c_str(), F_OK), 0);
  EXPECT_NE(read_text(save_base() + "/journal/collect_file_0000000001").find("|<ERP>/5/b.txt|\n"), std::string::npos);
  EXPECT_NE(read_text(save_base() + "/sent_to_index/collect_file_0000000001").find("|<LFN>b.txt|\n"),
            std::string::npos);
  // Nothing pending: a second flush finds nothing to send.
  ASSERT_EQ(iface->flush(), 0);
  EXPECT_EQ(counter(*iface, "index.flush_successes"), "1");
}

TEST_F(FlushTest, save_directory_keeps_the_copies_of_the_last_deliveries) {
  install_config({{"nJournalSaveCount", "2"}});
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(iface->add_item(file_props("f" + std::to_string(k))), 0);
    ASSERT_EQ(iface->flush(), 0);
  }
  for (const char* kind : {"/journal/", "/sent_to_index/"}) {
    for (int seq = 1; seq <= 4; ++seq) {
      char leaf[32];
      snprintf(leaf, sizeof leaf, "collect_file_%010d", seq);
      EXPECT_EQ(access((save_base() + kind + leaf).c_str(), F_OK) == 0, seq > 2) << kind << leaf;
    }
  }
}

// A delivered journal that cannot be deleted is renamed out of the journals a start replays, so a
// restart never delivers it again (its add would undo the update acknowledged after it); one that
// can be neither deleted nor renamed refuses changes until it can be.
TEST_F(FlushTest, delivered_journal_is_never_replayed_even_when_its_delete_fails) {
  ScopedLogCapture quiet(-2);
  {
    auto iface = make_iface(1000000, 0);
    ASSERT_EQ(iface->init(), 0);
    ASSERT_EQ(iface->add_item(file_props("a.txt")), 0);
    fault_seam::ArmError(fault_seam::Op::kFileDelete, 1, EACCES, "collect_file_0000000001");
    ASSERT_EQ(iface->flush(), 0);
    EXPECT_EQ(fault_seam::FiredCount(), 1);
    EXPECT_EQ(access((collect_dir() + "/delivered_collect_file_0000000001").c_str(), F_OK), 0);
    index_iface_props grown = file_props("a.txt");
    grown.size = 20;
    ASSERT_EQ(iface->update_item(grown), 0);
    ASSERT_EQ(iface->flush(), 0);

    ASSERT_EQ(iface->add_item(file_props("b.txt")), 0);
    // Both fail at the retirement and at the retry it makes at once.
    fault_seam::ArmError(fault_seam::Op::kFileDelete, 1, EACCES, "collect_file_", 2);
    fault_seam::ArmError(fault_seam::Op::kFileRename, 1, EACCES, "collect_file_", 2);
    EXPECT_EQ(iface->flush(), 0);
    EXPECT_EQ(iface->add_item(file_props("c.txt")), EIO) << "refused while the delivered journal is there";
    EXPECT_EQ(iface->flush(), 0) << "deleted at the next attempt";
    EXPECT_EQ(iface->add_item(file_props("c.txt")), 0);
  }
  auto again = make_iface();
  ASSERT_EQ(again->init(), 0);
  auto a = stored_versions("O-a.txt");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].size, 20) << "the delivered add was not sent again";
  EXPECT_TRUE(is_stored("O-b.txt") && is_stored("O-c.txt"));
}

TEST_F(FlushTest, collect_file_sends_updates_then_other_changes_then_extents) {
  FlushGate gate(collect_file());
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  index_iface_props a = file_props("a.txt");
  ASSERT_EQ(iface->add_item(a), 0);
  index_iface_props b = file_props("b.txt");
  b.size = 99;
  ASSERT_EQ(iface->update_item(b), 0);
  index_iface_props ext = file_props("a.txt");
  ext.is_extent = 1;
  ext.version_guid = "X-a.txt";
  ext.extent_number = 0;
  ext.mode_valid = false;
  ASSERT_EQ(iface->add_item(ext), 0);
  ASSERT_EQ(iface->flush(), 0);

  auto files = gate.submitted();
  ASSERT_EQ(files.size(), 1u);
  const std::string& f = files[0];
  size_t upd = f.find("*??|<UPD>|<ADDV>1|<VGID>V-b.txt"), add = f.find("*??|<ADD>"), extent = f.find("<IEXT>1");
  ASSERT_NE(upd, std::string::npos) << f;
  ASSERT_NE(add, std::string::npos) << f;
  ASSERT_NE(extent, std::string::npos) << f;
  EXPECT_LT(upd, add);
  EXPECT_LT(f.find("<VGID>V-a.txt"), extent);
  EXPECT_EQ(f, read_text(save_base() + "/sent_to_index/collect_file_0000000001"));
}

// A collect file that cannot be written whole is deleted, counts as a failed delivery, and the
// generation is written afresh at the next attempt. Lines go out in chunks of 64 KiB: 400 changes
// make a file of several, so that a write can fail after part of the file is written.
TEST_F(FlushTest, collect_file_that_cannot_be_written_fails_the_delivery) {
  struct fault {
    const char* what;
    int changes;
    std::function<void()> arm;
    int result;
  };
  const std::vector<fault> faults = {
      {"open_refused", 2, [] { fault_seam::ArmError(fault_seam::Op::kFileOpen, 1, EACCES, "wexa_index_"); }, EACCES},
      {"write_fails", 2, [] { fault_seam::ArmError(fault_seam::Op::kFileWrite, 1, ENOSPC, "wexa_index_"); }, ENOSPC},
      {"later_write_fails", 400,
       [] { fault_seam::ArmError(fault_seam::Op::kFileWrite, 2, ENOSPC, "wexa_index_"); }, ENOSPC},
      {"short_write", 2, [] { fault_seam::ArmShortWrite(1, 3, "wexa_index_"); }, EIO},
  };
  ScopedLogCapture cap(1);
  auto iface = make_iface(1000);
  ASSERT_EQ(iface->init(), 0);
  for (const fault& f : faults) {
    SCOPED_TRACE(f.what);
    const std::string name = std::string(f.what) + "_";
    for (int k = 0; k < f.changes; ++k) ASSERT_EQ(iface->add_item(file_props(name + std::to_string(k))), 0);
    f.arm();
    EXPECT_EQ(iface->flush(), f.result);
    EXPECT_EQ(fault_seam::FiredCount(), 1);
    fault_seam::Disarm();
    EXPECT_EQ(iface->get_flush_status_msg(), "failed 1 times");
    EXPECT_NE(access(collect_file().c_str(), F_OK), 0);
    ASSERT_TRUE(wait_until([&] { return iface->flush() == 0; }));  // the thread retries; flush waits for it
    EXPECT_TRUE(is_stored("O-" + name + "0"));
    EXPECT_TRUE(is_stored("O-" + name + std::to_string(f.changes - 1)));
  }
  EXPECT_TRUE(cap.log().contains("Error: Failed to write ADD and other entries to collect file [" + collect_file() + "]"));
}

TEST_F(FlushTest, save_copy_of_the_journal_failing_keeps_the_copy_of_the_collect_file) {
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  ASSERT_EQ(iface->add_item(file_props("a")), 0);
  fault_seam::ArmError(fault_seam::Op::kDirCreate, 1, EACCES, "/journal");
  EXPECT_EQ(iface->flush(), 0);
  EXPECT_EQ(fault_seam::FiredCount(), 1);
  fault_seam::Disarm();
  EXPECT_NE(access((save_base() + "/journal/collect_file_0000000001").c_str(), F_OK), 0);
  EXPECT_EQ(access((save_base() + "/sent_to_index/collect_file_0000000001").c_str(), F_OK), 0);
  EXPECT_TRUE(is_stored("O-a"));
}

TEST_F(FlushTest, timer_wakes_the_flush_thread) {
  auto iface = make_iface(1000, 1);
  ASSERT_EQ(iface->init(), 0);
  ASSERT_EQ(iface->add_item(file_props("timed.txt")), 0);
  EXPECT_TRUE(wait_until([&] { return is_stored("O-timed.txt"); }));
}

TEST_F(FlushTest, trigger_wakes_a_thread_that_waits_without_limit) {
  auto iface = make_iface(3, 0);
  ASSERT_EQ(iface->init(), 0);
  add_files(*iface, "t", 3);
  EXPECT_TRUE(wait_until([&] { return is_stored("O-t0") && is_stored("O-t2"); }));
  EXPECT_TRUE(wait_until([&] { return status_is(*iface, "operational"); }));
}

TEST_F(FlushTest, failed_delivery_is_retried_at_the_next_wake_up_with_the_same_lines) {
  FlushGate gate(collect_file());
  server().controls().fail_transactions(1, 4);
  auto iface = make_iface(1000, 1);
  ASSERT_EQ(iface->init(), 0);
  ASSERT_EQ(iface->add_item(file_props("first.txt")), 0);
  ASSERT_TRUE(wait_until([&] { return status_is(*iface, "failed 1 times"); }));
  ASSERT_EQ(iface->add_item(file_props("later.txt")), 0);  // goes to the current generation

  ASSERT_TRUE(wait_until([&] { return is_stored("O-first.txt"); }));
  auto files = gate.submitted();
  ASSERT_GE(files.size(), 2u);
  EXPECT_EQ(files[0], files[1]);
  EXPECT_EQ(files[1].find("later.txt"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return is_stored("O-later.txt"); }));
  EXPECT_EQ(counter(*iface, "index.flush_fails"), "1");
}

TEST_F(FlushTest, six_failures_refuse_changes_until_one_delivery_succeeds) {
  server().controls().refuse_transactions(1000);
  auto iface = make_iface(1000, 1);
  ASSERT_EQ(iface->init(), 0);
  ASSERT_EQ(iface->add_item(file_props("stuck.txt")), 0);
  ASSERT_TRUE(wait_until([&] { return status_is(*iface, "failed 3 times"); }));
  EXPECT_EQ(counter(*iface, "index.flush_fails"), "3");
  // The sixth failure raises the refusal at the next wake-up, before the seventh attempt.
  ASSERT_TRUE(wait_until([&] { return status_is(*iface, "failed 7 times"); }));
  EXPECT_EQ(iface->add_item(file_props("refused.txt")), 5);
  EXPECT_EQ(iface->flush(), 5);
  EXPECT_EQ(iface->delete_item(file_props("refused.txt")), 5);

  server().controls().reset();
  ASSERT_TRUE(wait_until([&] { return status_is(*iface, "operational"); }));
  EXPECT_TRUE(is_stored("O-stuck.txt"));
  EXPECT_EQ(iface->add_item(file_props("accepted.txt")), 0);
  EXPECT_EQ(iface->flush(), 0);
  EXPECT_TRUE(is_stored("O-accepted.txt"));
}

// A generation that the index server reads and refuses, three times in a row, is set aside with the
// server's reason; the flush that saw it answers 5, and the share goes on recording and delivering.
// A transport failure between the refusals is retried as ever and does not end the run.
TEST_F(FlushTest, a_generation_refused_for_its_content_is_set_aside_and_the_share_goes_on) {
  ScopedLogCapture quiet(-2);
  server().controls().fail_transactions(1, 4);
  auto iface = make_iface(1000000, 0);
  ASSERT_EQ(iface->init(), 0);
  ASSERT_EQ(iface->add_item(file_props("bad.txt")), 0);
  EXPECT_EQ(iface->flush(), EAGAIN);  // refused once
  server().controls().refuse_transactions(1);
  EXPECT_EQ(iface->flush(), EIO);  // a transport failure: neither counted nor forgiven
  server().controls().fail_transactions(2, 4);
  EXPECT_EQ(iface->flush(), EIO);
  EXPECT_TRUE(set_aside_folders().empty());
  ASSERT_EQ(iface->add_item(file_props("meanwhile.txt")), 0);  // recorded in the next generation
  EXPECT_EQ(iface->flush(), EIO);  // the third refusal in a row: set aside, so not delivered
  EXPECT_FALSE(is_stored("O-bad.txt"));
  EXPECT_TRUE(is_stored("O-meanwhile.txt"));

  const std::vector<std::string> kept = set_aside_folders();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].find("-collect_file_0000000001"), std::string::npos) << kept[0];
  EXPECT_NE(read_text(kept[0] + "/journal").find("|<ERP>/5/bad.txt|\n"), std::string::npos);
  EXPECT_NE(read_text(kept[0] + "/sent_to_index").find("|<LFN>bad.txt|\n"), std::string::npos);
  EXPECT_EQ(read_text(kept[0] + "/reason"), "refused=3\nreason=failed on request of a test control\n");
  EXPECT_NE(access(journal_path(1).c_str(), F_OK), 0);
  EXPECT_NE(access(collect_file().c_str(), F_OK), 0);
  EXPECT_EQ(counter(*iface, "index.generations_set_aside"), "1");
  EXPECT_EQ(counter(*iface, "index.flush_fails"), "4");
  EXPECT_EQ(iface->get_flush_status_msg(), "operational; 1 generation set aside, the last in " + kept[0]);

  ASSERT_EQ(iface->add_item(file_props("after.txt")), 0);
  EXPECT_EQ(iface->flush(), 0);
  EXPECT_TRUE(is_stored("O-after.txt"));
  iface.reset();
  auto again = make_iface(1000000, 0);
  EXPECT_EQ(again->init(), 0);
  EXPECT_FALSE(is_stored("O-bad.txt"));
  EXPECT_EQ(set_aside_folders().size(), 1u);
}

// The setting lowers the run; a refusal then sets aside at once.
TEST_F(FlushTest, set_aside_after_one_refusal_when_the_setting_says_so) {
  ScopedLogCapture quiet(-2);
  install_config({{"nSetAsideAfterRefusals", "1"}});
  server().controls().fail_transactions(1, 4);
  auto iface = make_iface(1000000, 0);
  ASSERT_EQ(iface->init(), 0);
  ASSERT_EQ(iface->add_item(file_props("bad.txt")), 0);
  EXPECT_EQ(iface->flush(), EAGAIN);
  EXPECT_EQ(set_aside_folders().size(), 1u);
  EXPECT_EQ(iface->flush(), 0);  // nothing left to send
  EXPECT_EQ(counter(*iface, "index.generations_set_aside"), "1");
}

// A flush that meets a pending generation gives up once a delivery attempt made after its call has
// failed, also with a flush thread that waits without a timer; it delivers once the server is back.
TEST_F(FlushTest, flush_returns_once_an_attempt_after_its_call_has_failed) {
  ScopedLogCapture quiet(-2);
  server().controls().refuse_transactions(3);
  auto iface = make_iface(1000000, 0);
  ASSERT_EQ(iface->init(), 0);
  ASSERT_EQ(iface->add_item(file_props("a.txt")), 0);
  EXPECT_EQ(iface->flush(), EIO);  // its own attempt: the submission was refused
  ASSERT_EQ(iface->add_item(file_props("b.txt")), 0);
  EXPECT_EQ(iface->flush(), EIO);  // the flush thread's attempt for it failed
  EXPECT_EQ(iface->flush(), EIO);
  EXPECT_EQ(counter(*iface, "index.flush_fails"), "3");
  EXPECT_EQ(iface->flush(), 0);
  EXPECT_TRUE(is_stored("O-a.txt") && is_stored("O-b.txt"));
}

// Changes refused after repeated failed deliveries are accepted again once a flush delivers, also
// with a flush thread that waits without a timer and no change to wake it: the flush itself tries
// the pending generation again.
TEST_F(FlushTest, a_flush_ends_the_refusal_once_the_index_server_is_back) {
  ScopedLogCapture quiet(-2);
  server().controls().refuse_transactions(1000);
  auto iface = make_iface(1000000, 0);
  ASSERT_EQ(iface->init(), 0);
  ASSERT_EQ(iface->add_item(file_props("stuck.txt")), 0);
  for (int k = 0; k < 7; ++k) EXPECT_NE(iface->flush(), 0);
  EXPECT_EQ(iface->add_item(file_props("refused.txt")), EIO);
  EXPECT_EQ(iface->flush(), EIO) << "still failing: refused";
  server().controls().reset();
  EXPECT_EQ(iface->flush(), 0);
  EXPECT_TRUE(is_stored("O-stuck.txt"));
  EXPECT_EQ(iface->add_item(file_props("accepted.txt")), 0);
  EXPECT_EQ(iface->flush(), 0);
  EXPECT_TRUE(is_stored("O-accepted.txt"));
  EXPECT_FALSE(is_stored("O-refused.txt"));
}

TEST_F(FlushTest, transaction_left_open_is_closed_and_the_collect_file_sent) {
  ScopedLogCapture cap(2);
  std::string left_open;
  ASSERT_EQ(server().submit(kSubclient, "", &left_open), 0);
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  ASSERT_EQ(iface->add_item(file_props("after_crash.txt")), 0);

  EXPECT_EQ(iface->flush(), 0);
  EXPECT_TRUE(is_stored("O-after_crash.txt"));
  EXPECT_TRUE(cap.log().contains("SubmitNewTransaction failed"));
  EXPECT_TRUE(cap.log().contains("INDEX_IFACE: closing trans_id [" + left_open + "]"));
  auto last = server().last_transaction(kSubclient);
  ASSERT_TRUE(last.has_value());
  EXPECT_NE(last->id, left_open);
  EXPECT_FALSE(last->open);
}

// The flush thread is held after switching the first generation; a flush() called meanwhile waits
// for that generation, then sends the rest itself.
TEST_F(FlushTest, flush_waits_for_the_pending_generation_then_sends_the_rest) {
  ScopedLogCapture cap(6);
  FlushGate gate(collect_file());
  auto iface = make_iface(2, 0);
  ASSERT_EQ(iface->init(), 0);
  gate.hold_at(kHeldAfterSwitch);
  add_files(*iface, "gen1_", 2);  // reaches the trigger
  ASSERT_TRUE(gate.wait_held());
  ASSERT_EQ(iface->add_item(file_props("gen2.txt")), 0);

  cap.log().clear();
  auto flushed = std::async(std::launch::async, [&] { return iface->flush(); });
  ASSERT_TRUE(wait_until([&] { return cap.log().contains("are both set. Returning EBUSY."); }));
  EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.release();
  EXPECT_EQ(flushed.get(), 0);
  EXPECT_TRUE(is_stored("O-gen1_0") && is_stored("O-gen1_1") && is_stored("O-gen2.txt"));
}

TEST_F(FlushTest, cleanup_during_a_flush_gives_eintr) {
  ScopedLogCapture cap(6);
  FlushGate gate(collect_file());
  auto iface = make_iface(1, 0);
  ASSERT_EQ(iface->init(), 0);
  gate.hold_at(kHeldAfterSwitch);
  ASSERT_EQ(iface->add_item(file_props("pending.txt")), 0);
  ASSERT_TRUE(gate.wait_held());
  ASSERT_EQ(iface->add_item(file_props("current.txt")), 0);

  cap.log().clear();
  auto flushed = std::async(std::launch::async, [&] { return iface->flush(); });
  ASSERT_TRUE(wait_until([&] { return cap.log().contains("are both set. Returning EBUSY."); }));
  auto cleaned = std::async(std::launch::async, [&] { iface->cleanup(); });
  EXPECT_EQ(flushed.get(), 4);
  gate.release();
  cleaned.get();
  EXPECT_NE(access(collect_dir().c_str(), F_OK), 0);
}

TEST_F(FlushTest, hook_file_holds_deliveries_until_it_is_removed) {
  auto iface = make_iface(1000, 1);
  ASSERT_EQ(iface->init(), 0);
  write_text(hook_file_, "");
  ASSERT_EQ(iface->add_item(file_props("held.txt")), 0);

  EXPECT_EQ(iface->flush(), 11);  // gives up instead of waiting for a delivery nobody makes
  EXPECT_FALSE(is_stored("O-held.txt"));
  EXPECT_EQ(counter(*iface, "index.flush_fails"), "0");
  EXPECT_EQ(counter(*iface, "index.flush_successes"), "0");
  EXPECT_EQ(iface->get_flush_status_msg(), "waiting");
  EXPECT_EQ(access(collect_file().c_str(), F_OK), -1);
  ASSERT_EQ(iface->add_item(file_props("also_held.txt")), 0);

  ASSERT_EQ(unlink(hook_file_.c_str()), 0);
  EXPECT_TRUE(wait_until([&] { return is_stored("O-held.txt"); }));
  EXPECT_EQ(iface->flush(), 0);
  EXPECT_TRUE(is_stored("O-also_held.txt"));
  EXPECT_EQ(iface->get_flush_status_msg(), "operational");
}

TEST_F(FlushTest, flush_waits_for_a_held_generation_once_the_hook_file_is_gone) {
  auto iface = make_iface(1000, 0);  // the thread waits without limit: flush itself must wake it
  ASSERT_EQ(iface->init(), 0);
  write_text(hook_file_, "");
  ASSERT_EQ(iface->add_item(file_props("held.txt")), 0);
  EXPECT_EQ(iface->flush(), 11);
  ASSERT_EQ(unlink(hook_file_.c_str()), 0);
  EXPECT_EQ(iface->flush(), 0);
  EXPECT_TRUE(is_stored("O-held.txt"));
}

// The hook file goes away between the flush thread's pass that found it and flush()'s next look:
// flush() must wake the thread again, since one without a timer would otherwise wait for a wake-up
// that never comes, and flush() with it.
TEST_F(FlushTest, flush_wakes_the_thread_again_when_the_hook_file_went_away_meanwhile) {
  ScopedLogCapture cap(-1);
  FlushGate gate(collect_file());
  auto iface = make_iface(1000000, 0);
  ASSERT_EQ(iface->init(), 0);
  ASSERT_EQ(iface->add_item(file_props("a.txt")), 0);
  server().controls().refuse_transactions(1);
  ASSERT_EQ(iface->flush(), EIO);  // pending now: the flush thread sends it again when woken
  // A flush() that happens to look while the file is still there answers 11; the pass is made again.
  for (int tries = 0; tries < 5; ++tries) {
    gate.hold_at(kHeldAfterSwitch);
    auto flushed = std::async(std::launch::async, [&] { return iface->flush(); });
    ASSERT_TRUE(gate.wait_held());  // the thread that flush() woke
    write_text(hook_file_, "");
    cap.log().clear();
    gate.release();
    ASSERT_TRUE(wait_until([&] { return cap.log().contains("not flushing as hook file"); }));
    ASSERT_EQ(unlink(hook_file_.c_str()), 0);
    if (flushed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "flush() still waits for the flush thread 20 s after the hook file went away";
      EXPECT_EQ(iface->flush(), 0);  // a second caller wakes the thread, so that the first one returns
    }
    const int r = flushed.get();
    if (r == EAGAIN) continue;
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(is_stored("O-a.txt"));
    return;
  }
  FAIL() << "every flush() looked while the hook file was there";
}

}  // namespace
