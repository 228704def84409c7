// The replay at start: journals left by an earlier run are read back into their generations and
// delivered by init's first flush; damaged journals refuse the start with the file and byte offset
// and are left as they were; the torn head of a killed append is cut off.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "entry_line.h"
#include "fault_seam.h"
#include "flush_gate.h"
#include "log_capture.h"
#include "share_fixture.h"

using namespace iiface_test;

namespace {

constexpr char kSyncFolder[] = "/5";

class RecoveryTest : public ShareFixture {
 protected:
  void SetUp() override {
    ShareFixture::SetUp();
    ASSERT_EQ(mkdir(index_root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(collect_dir().c_str(), 0755), 0);
  }
  static std::string add_line(const std::string& name) {
    return build_entry_line(index_iface_props::IDX_OP_ADD, file_props(name), true, kSyncFolder);
  }
  // Journal seq holding the add lines of names.
  void write_journal(int seq, const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += add_line(n);
    write_text(journal_path(seq), text);
  }
  // Whole add lines of f0, f1, ... followed by the head of one more line, so that the text ends on
  // the page boundary `size`, as a write(2) cut short by SIGKILL leaves a journal. *whole receives
  // the offset at which the head begins.
  static std::string torn_text(size_t size, size_t* whole) {
    std::string text;
    for (int k = 0;; ++k) {
      std::string line = add_line("f" + std::to_string(k));
      if (text.size() + line.size() > size) {
        *whole = text.size();
        return text + line.substr(0, size - text.size());
      }
      text += line;
    }
  }
  int start() {
    cap_.log().clear();
    messages_.clear();
    iface_ = make_iface();
    int r = iface_->init();
    for (auto& l : cap_.log().lines())
      if (l.level < 0) messages_ += l.text + "\n";
    return r;
  }
  ScopedLogCapture cap_{1};  // outlives iface_, whose flush thread logs through it
  std::unique_ptr<index_iface> iface_;
  std::string messages_;  // the error and warning messages of the start
};

TEST_F(RecoveryTest, two_journals_are_replayed_into_their_generations_and_sent_oldest_first) {
  write_journal(7, {"old1", "old2"});
  write_journal(8, {"new1"});
  FlushGate gate(collect_file());
  ASSERT_EQ(start(), 0) << messages_;

  auto sent = gate.submitted();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("<BAP>O-old1"), std::string::npos);
  EXPECT_NE(sent[0].find("<BAP>O-old2"), std::string::npos);
  EXPECT_EQ(sent[0].find("O-new1"), std::string::npos);
  EXPECT_NE(sent[1].find("<BAP>O-new1"), std::string::npos);
  EXPECT_TRUE(is_stored("O-old1") && is_stored("O-old2") && is_stored("O-new1"));
  // Both replayed journals are retired; numbering continues after the newest.
  EXPECT_NE(access(journal_path(7).c_str(), F_OK), 0);
  EXPECT_NE(access(journal_path(8).c_str(), F_OK), 0);
  EXPECT_EQ(access(journal_path(9).c_str(), F_OK), 0);
}

TEST_F(RecoveryTest, empty_older_journal_is_sent_first_and_new_lines_continue_the_newer_one) {
  write_text(journal_path(3), "");
  write_text(journal_path(4), "\n" + add_line("kept") + "\n\n");
  FlushGate gate(collect_file());
  write_text(hook_file_, "");  // hold the deliveries: the replayed state stays observable
  ASSERT_EQ(start(), 0) << messages_;  // held by the hook: the changes stay in the journals

  EXPECT_TRUE(gate.submitted().empty());
  ASSERT_EQ(iface_->add_item(file_props("appended")), 0);
  const std::string replayed = "\n" + add_line("kept") + "\n\n";
  const std::string newer = read_text(journal_path(4));
  EXPECT_EQ(newer.substr(0, replayed.size()), replayed);
  EXPECT_NE(newer.find("<BAP>O-appended", replayed.size()), std::string::npos);
  EXPECT_EQ(access(journal_path(5).c_str(), F_OK), -1);

  ASSERT_EQ(unlink(hook_file_.c_str()), 0);
  ASSERT_EQ(iface_->flush(), 0);
  auto sent = gate.submitted();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "");  // the empty older generation, sent before anything else
  EXPECT_TRUE(is_stored("O-kept") && is_stored("O-appended"));
}

// A pending add renamed before a crash is still an add after the replay: the index never had it.
TEST_F(RecoveryTest, replayed_rename_of_a_pending_add_still_adds_the_item) {
  index_iface_props moved = file_props("draft");
  moved.path = "/final";
  write_text(journal_path(1), add_line("draft") +
                                  build_entry_line(index_iface_props::IDX_OP_REN, moved, true, kSyncFolder));
  FlushGate gate(collect_file());
  ASSERT_EQ(start(), 0) << messages_;
  auto sent = gate.submitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("*??|<ADD>", 0), 0u) << sent[0];  // delivered as an add, not as an update
  EXPECT_NE(sent[0].find("|<LFN>final|"), std::string::npos) << sent[0];
  auto v = stored_versions("O-draft");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].full_path, "/5/final");
}

TEST_F(RecoveryTest, three_journals_refuse_the_start) {
  for (int seq : {1, 2, 3}) write_journal(seq, {"x" + std::to_string(seq)});
  EXPECT_EQ(start(), 22);
  EXPECT_NE(messages_.find("INDEX_IFACE: Error: number of journal files, [3] > 2."), std::string::npos);
  for (int seq : {1, 2, 3}) EXPECT_EQ(read_text(journal_path(seq)), add_line("x" + std::to_string(seq)));
  EXPECT_TRUE(stored().size() <= 1u);  // at most the share's root item
}

// Damaged journals: the start is refused with 22, the message names the file and the byte offset,
// and the journal is left exactly as it was.
TEST_F(RecoveryTest, damaged_journals_refuse_the_start_and_are_left_for_repair) {
  const std::string a = add_line("a"), b = add_line("b");
  std::string foreign_root = a;
  foreign_root.replace(foreign_root.find("<ERP>/5/"), 8, "<ERP>/6/");
  struct damaged {
    const char* what;
    int newest_seq;         // the damaged file; 2 when it is the older of two journals
    std::string content;
    std::string message;    // part of a message naming the fault
    std::string offset;     // part of a message naming file and offset
    std::string absent = "";  // part of a message about a later line, which the start never reached
  };
  const std::string at = "at byte offset [" + std::to_string(a.size()) + "]";
  // Lines are read a few ahead of their insertion: a damaged line after many good ones is named too,
  // also in a journal of many batches read by workers, with more of them after it.
  std::string many;
  for (int i = 0; i < 9; ++i) many += add_line("m" + std::to_string(i));
  std::string batches;
  for (int i = 0; batches.size() < (size_t{5} << 20); ++i) batches += add_line("b" + std::to_string(i));
  std::string later_foreign_root = a;
  later_foreign_root.replace(later_foreign_root.find("<ERP>/5/"), 8, "<ERP>/7/");
  const std::string after = batches + later_foreign_root + batches;
  size_t torn_at = 0;
  const std::string torn = torn_text(4096, &torn_at);
  const std::vector<damaged> cases = {
      {"incomplete last line", 1, a + b.substr(0, 20), "has an incomplete last line", "begins " + at},
      {"torn last line of the older journal", 2, torn, "has an incomplete last line",
       "begins at byte offset [" + std::to_string(torn_at) + "]"},
      {"NUL byte inside a line", 1, a + b.substr(0, 9) + std::string(1, '\0') + b.substr(10),
       "holds a NUL byte at offset [" + std::to_string(a.size() + 9) + "]", ""},
      {"path outside the content root", 1, a + foreign_root, "/6/", "line " + at + " was not replayed"},
      {"path outside the content root after many lines", 1, many + foreign_root, "/6/",
       "line at byte offset [" + std::to_string(many.size()) + "] was not replayed"},
      {"path outside the content root after many batches", 1, batches + foreign_root + after, "/6/",
       "line at byte offset [" + std::to_string(batches.size()) + "] was not replayed", "/7/"},
      {"a change that names no item", 1, a + "*??|<UPD>|<ADDV>1|<VGID>V-x|<ERP>/5/x|\n", "names no item",
       "line " + at + " was not replayed"},
  };
  for (const damaged& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target = journal_path(1);
    if (c.newest_seq == 2) write_journal(2, {"newer"});
    write_text(target, c.content);
    EXPECT_EQ(start(), 22);
    EXPECT_NE(messages_.find(target), std::string::npos) << messages_;
    EXPECT_NE(messages_.find(c.message), std::string::npos) << messages_;
    EXPECT_NE(messages_.find(c.offset), std::string::npos) << messages_;
    if (!c.absent.empty()) EXPECT_EQ(messages_.find(c.absent), std::string::npos) << messages_;
    EXPECT_EQ(read_text(target), c.content);
    iface_.reset();
    unlink(target.c_str());
    unlink(journal_path(2).c_str());
  }
  EXPECT_FALSE(is_stored("O-a"));
}

// A journal of many batches, whose lines are read on workers, goes in in file order: an update or a
// delete applies to the add before it, wherever the batches split them.
TEST_F(RecoveryTest, a_journal_of_many_batches_is_replayed_in_file_order) {
  constexpr int kFiles = 30000;
  write_text(hook_file_, "");  // the changes stay in the journal
  {
    auto writer = make_iface(2 * kFiles);
    ASSERT_EQ(writer->init(), 0);
    for (int k = 0; k < kFiles; ++k) ASSERT_EQ(writer->add_item(file_props("f" + std::to_string(k))), 0);
    for (int k = 0; k < kFiles; k += 7) {
      index_iface_props p = file_props("f" + std::to_string(k));
      p.size = 777;
      ASSERT_EQ(writer->update_item(p), 0);
    }
    for (int k = 3; k < kFiles; k += 11) {
      index_iface_props p = file_props("f" + std::to_string(k));
      p.dtime = 1700000100;
      ASSERT_EQ(writer->delete_item(p), 0);
    }
  }
  off_t journaled = 0;
  for (int seq : {1, 2, 3}) {
    struct stat st;
    if (stat(journal_path(seq).c_str(), &st) == 0) journaled = std::max(journaled, st.st_size);
  }
  ASSERT_GT(journaled, 5 << 20);  // several batches for each of several workers
  ASSERT_EQ(unlink(hook_file_.c_str()), 0);
  ASSERT_EQ(start(), 0) << messages_;
  std::map<std::string, iiface_server::StoredItem> newest;
  for (const auto& it : stored()) newest[it.object_guid] = it;
  for (int k = 0; k < kFiles; ++k) {
    SCOPED_TRACE("file " + std::to_string(k));
    auto found = newest.find("O-f" + std::to_string(k));
    ASSERT_TRUE(found != newest.end());
    EXPECT_EQ(found->second.dtime, k % 11 == 3 ? 1700000100 : 0);
    EXPECT_EQ(found->second.size, k % 7 == 0 && k % 11 != 3 ? 777 : 10);  // a delete gives its own record
  }
}

TEST_F(RecoveryTest, torn_head_of_a_killed_append_is_cut_off_and_the_rest_delivered) {
  size_t whole = 0;
  write_text(journal_path(1), torn_text(8192, &whole));
  FlushGate gate(collect_file());
  ASSERT_EQ(start(), 0) << messages_;
  EXPECT_NE(messages_.find("Warning: journal file [" + journal_path(1) + "] ends in the torn head of an append"),
            std::string::npos)
      << messages_;
  EXPECT_NE(messages_.find("at byte offset [" + std::to_string(whole) + "] of [8192]"), std::string::npos);

  auto sent = gate.submitted();
  ASSERT_EQ(sent.size(), 1u);
  const size_t lines = static_cast<size_t>(std::count(sent[0].begin(), sent[0].end(), '\n'));
  ASSERT_GT(lines, 1u);
  EXPECT_TRUE(is_stored("O-f0"));
  EXPECT_TRUE(is_stored("O-f" + std::to_string(lines - 1)));
  EXPECT_FALSE(is_stored("O-f" + std::to_string(lines)));  // the append that never returned
}

// A replayed generation that the index server refuses for its content would fail every start: it is
// offered again at once until it is set aside, and the start goes on with the newer journal.
TEST_F(RecoveryTest, a_replayed_generation_refused_for_its_content_is_set_aside_at_start) {
  write_journal(1, {"refused"});
  write_journal(2, {"newer"});
  server().controls().fail_transactions(3, 4);
  ASSERT_EQ(start(), 0) << messages_;
  EXPECT_FALSE(is_stored("O-refused"));
  EXPECT_TRUE(is_stored("O-newer"));
  const std::vector<std::string> kept = set_aside_folders();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0] + "/journal"), add_line("refused"));
  EXPECT_NE(messages_.find("set aside in [" + kept[0] + "]"), std::string::npos) << messages_;
}

// Where the set-aside folder cannot be made, the start fails after the run of refusals (instead of
// offering the generation for ever) and keeps the journal; the next start sets it aside.
TEST_F(RecoveryTest, a_start_that_cannot_set_aside_fails_and_keeps_the_journal) {
  write_journal(1, {"refused"});
  server().controls().fail_transactions(1000, 4);
  fault_seam::ArmError(fault_seam::Op::kDirCreate, 1, EACCES, "set_aside", 1000);
  EXPECT_EQ(start(), EAGAIN);
  fault_seam::Disarm();
  EXPECT_EQ(read_text(journal_path(1)), add_line("refused"));
  EXPECT_TRUE(set_aside_folders().empty());
  EXPECT_EQ(iface_->init(), 0);
  EXPECT_EQ(set_aside_folders().size(), 1u);
  EXPECT_FALSE(is_stored("O-refused"));
}

TEST_F(RecoveryTest, refused_first_flush_fails_the_start_and_keeps_the_journals) {
  write_journal(1, {"waiting"});
  server().controls().refuse_transactions(1);
  EXPECT_EQ(start(), EIO);
  EXPECT_EQ(read_text(journal_path(1)), add_line("waiting"));
  EXPECT_FALSE(is_stored("O-waiting"));
  EXPECT_EQ(iface_->init(), 0);  // a failed init may be called again
  EXPECT_TRUE(is_stored("O-waiting"));
}

}  // namespace
