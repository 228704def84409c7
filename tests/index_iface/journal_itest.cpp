// Journal files of a running share: one line per recorded change, a new journal per switch, the
// current journal kept when the next one cannot be created, and appends to a reopened journal.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "entry_line.h"
#include "fault_seam.h"
#include "iface_peer.h"
#include "log_capture.h"
#include "share_fixture.h"

using namespace iiface_test;

namespace {

class JournalTest : public ShareFixture {
 protected:
  void TearDown() override { fault_seam::Disarm(); }
  static size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }
  static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};

TEST_F(JournalTest, every_change_is_one_line_and_every_switch_starts_a_new_journal) {
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  ASSERT_TRUE(exists(journal_path(1)));
  EXPECT_EQ(read_text(journal_path(1)), "");

  index_iface_props a = file_props("a");
  ASSERT_EQ(iface->add_item(a), 0);
  a.size = 77;
  ASSERT_EQ(iface->update_item(a), 0);  // merged into the pending add, journalled all the same
  index_iface_props gone = file_props("b");
  gone.dtime = 1700000100;
  ASSERT_EQ(iface->delete_item(gone), 0);
  EXPECT_EQ(lines(read_text(journal_path(1))), 3u);
  EXPECT_EQ(index_iface_peer(*iface).cur_cache()->count, 2);

  ASSERT_EQ(iface->flush(), 0);
  EXPECT_FALSE(exists(journal_path(1)));
  EXPECT_EQ(read_text(journal_path(2)), "");
  ASSERT_EQ(iface->add_item(file_props("c")), 0);
  EXPECT_EQ(lines(read_text(journal_path(2))), 1u);
  EXPECT_EQ(stored_versions("O-a")[0].size, 77);
}

TEST_F(JournalTest, next_journal_that_cannot_be_created_leaves_the_current_one_open) {
  ScopedLogCapture cap(1);
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  ASSERT_EQ(iface->add_item(file_props("a")), 0);
  fault_seam::ArmError(fault_seam::Op::kFileOpen, 1, ENOSPC, "collect_file_0000000002");

  EXPECT_EQ(iface->flush(), ENOSPC);
  EXPECT_EQ(fault_seam::FiredCount(), 1);
  EXPECT_TRUE(cap.log().contains("INDEX_IFACE: Unknown error [28] returned by switch_cache."));
  index_iface_peer peer(*iface);
  EXPECT_EQ(peer.cur_journal_file(), journal_path(1));
  EXPECT_EQ(peer.old_journal_file(), "");
  EXPECT_EQ(peer.flush_fail_count().load(), 1u);
  ASSERT_EQ(iface->add_item(file_props("b")), 0);  // still appended to the current journal
  EXPECT_EQ(lines(read_text(journal_path(1))), 2u);

  ASSERT_EQ(iface->flush(), 0);
  EXPECT_TRUE(is_stored("O-a") && is_stored("O-b"));
  EXPECT_EQ(peer.flush_fail_count().load(), 0u);
}

TEST_F(JournalTest, failed_append_to_a_reopened_journal_keeps_its_replayed_lines) {
  ASSERT_EQ(mkdir(index_root_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(collect_dir().c_str(), 0755), 0);
  const std::string replayed = build_entry_line(index_iface_props::IDX_OP_ADD, file_props("old"), true, "/5");
  write_text(journal_path(3), "");
  write_text(journal_path(4), replayed);
  write_text(hook_file_, "");  // the older generation stays pending, so the newer journal stays current
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  EXPECT_EQ(index_iface_peer(*iface).journal_bytes(), replayed.size());

  fault_seam::ArmShortWrite(1, 7, "collect_file_");
  EXPECT_EQ(iface->add_item(file_props("torn")), EIO);
  EXPECT_EQ(read_text(journal_path(4)), replayed);  // cut back to its whole lines, not emptied
}

// A journal append that fails with nothing pending refuses changes until the journal is whole again;
// the next flush makes it so, without any delivery to wait for, and the share goes on.
TEST_F(JournalTest, failed_append_with_nothing_pending_is_recovered_by_the_next_flush) {
  ScopedLogCapture quiet(-2);
  auto iface = make_iface(1000000, 0);
  ASSERT_EQ(iface->init(), 0);
  fault_seam::ArmError(fault_seam::Op::kFileWrite, 1, ENOSPC, "collect_file_");
  EXPECT_EQ(iface->add_item(file_props("full.txt")), ENOSPC);
  EXPECT_EQ(iface->add_item(file_props("refused.txt")), EIO);
  EXPECT_EQ(iface->flush(), 0);
  ASSERT_EQ(iface->add_item(file_props("after.txt")), 0);
  ASSERT_EQ(iface->flush(), 0);
  EXPECT_TRUE(is_stored("O-after.txt"));
  EXPECT_FALSE(is_stored("O-full.txt") || is_stored("O-refused.txt")) << "refused changes are not recorded";
}

}  // namespace
