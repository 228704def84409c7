// rename_item against the reference server: renames within and across directories, of a pending
// add, with the synchronous flush, and the exact undo of a rename that cannot be journalled.
#include "fault_seam.h"
#include "iface_peer.h"
#include "share_fixture.h"

using namespace iiface_test;

namespace {

class RenameTest : public ShareFixture {
 protected:
  void SetUp() override {
    ShareFixture::SetUp();
    iface_ = make_iface();
    ASSERT_EQ(iface_->init(), 0);
  }
  void TearDown() override { fault_seam::Disarm(); }

  // The record of an item after its rename to new_name below new_parent (path new_dir + name).
  static index_iface_props renamed(index_iface_props p, const std::string& new_name, const std::string& new_parent,
                                   const std::string& new_dir = "") {
    p.path = new_dir + "/" + new_name;
    p.parent_guid = new_parent;
    return p;
  }
  std::string full_path_of(const std::string& object_guid) {
    auto v = stored_versions(object_guid);
    return v.size() == 1 ? v[0].full_path : "versions: " + std::to_string(v.size());
  }
  int path_lookup(const std::string& path) {
    index_iface_browse_fields f;
    f.path = path.c_str();
    index_iface_props out;
    return iface_->find_by_path(f, out);
  }
  int pending_parent_entries() { return index_iface_peer(*iface_).cur_par_cache()->count; }
  std::string journal() { return read_text(index_iface_peer(*iface_).cur_journal_file()); }

  std::unique_ptr<index_iface> iface_;
};

TEST_F(RenameTest, rename_within_a_directory) {
  const index_iface_props a = file_props("a.txt");
  ASSERT_EQ(iface_->add_item(a), 0);
  ASSERT_EQ(iface_->flush(), 0);

  ASSERT_EQ(iface_->rename_item(renamed(a, "b.txt", root_guid()), root_guid(), "/a.txt", false), 0);
  EXPECT_EQ(pending_parent_entries(), 1);  // the destination only
  EXPECT_EQ(index_iface_peer(*iface_).cur_cache()->count, 1);
  EXPECT_NE(journal().find("*??|<REN>|<ADDV>1|<VGID>V-a.txt|<BAP>O-a.txt"), std::string::npos);
  EXPECT_EQ(path_lookup("/a.txt"), 2);  // renamed away at once
  ASSERT_EQ(iface_->flush(), 0);
  EXPECT_EQ(full_path_of("O-a.txt"), "/5/b.txt");
  std::map<std::string, std::string> c;
  iface_->get_counters(c);
  EXPECT_EQ(c["index.renames"], "1");
}

// After a rename at time T, a find bounded before T answers the old path and one bounded after T
// the new one, for a delivered item and for a pending add alike, while the rename is pending.
TEST_F(RenameTest, finds_bounded_in_time_see_the_rename_from_its_time_on) {
  constexpr long long kT = 1700000500;  // the rename's time; both files exist from 1700000000 on
  const index_iface_props delivered = file_props("a.txt");
  ASSERT_EQ(iface_->add_item(delivered), 0);
  ASSERT_EQ(iface_->flush(), 0);
  const index_iface_props pending = file_props("c.txt");
  ASSERT_EQ(iface_->add_item(pending), 0);
  for (const index_iface_props* p : {&delivered, &pending}) {
    index_iface_props moved = renamed(*p, "moved-" + p->path.substr(1), root_guid());
    moved.ctime = kT;
    moved.vtime = index_iface_sec_to_ns(kT);
    ASSERT_EQ(iface_->rename_item(moved, root_guid(), p->path, false), 0);
    struct {
      long long before_time;
      const std::string& path;
      int rc;
    } cases[] = {{kT - 1, p->path, 0}, {kT - 1, moved.path, ENOENT}, {kT + 1, p->path, ENOENT}, {kT + 1, moved.path, 0}};
    for (const auto& c : cases) {
      index_iface_browse_fields f;
      f.path = c.path.c_str();
      f.before_time = c.before_time;
      index_iface_props out;
      EXPECT_EQ(iface_->find_by_path(f, out), c.rc) << c.path << " before " << c.before_time;
      if (c.rc == 0) {
        EXPECT_EQ(out.object_guid, p->object_guid) << c.path;
      }
      index_iface_browse_fields g;
      g.object_guid = p->object_guid.c_str();
      g.before_time = c.before_time;
      ASSERT_EQ(iface_->find_by_guid(g, out), 0) << p->object_guid;
      EXPECT_EQ(out.path, c.before_time < kT ? p->path : moved.path) << p->object_guid << " before " << c.before_time;
    }
  }
}

TEST_F(RenameTest, move_between_directories_records_both_directories) {
  ASSERT_EQ(iface_->add_item(dir_props("d1")), 0);
  ASSERT_EQ(iface_->add_item(dir_props("d2")), 0);
  const index_iface_props f = file_props("f", "O-d1", "/d1");
  ASSERT_EQ(iface_->add_item(f), 0);
  ASSERT_EQ(iface_->flush(), 0);
  ASSERT_EQ(full_path_of("O-f"), "/5/d1/f");

  ASSERT_EQ(iface_->rename_item(renamed(f, "f", "O-d2", "/d2"), "O-d1", "/d1/f", false), 0);
  EXPECT_EQ(pending_parent_entries(), 2);  // destination and source
  ASSERT_EQ(iface_->flush(), 0);
  EXPECT_EQ(full_path_of("O-f"), "/5/d2/f");
}

TEST_F(RenameTest, rename_of_a_pending_add_updates_it_in_place) {
  const index_iface_props a = file_props("new.txt");
  ASSERT_EQ(iface_->add_item(a), 0);
  ASSERT_EQ(iface_->rename_item(renamed(a, "final.txt", root_guid()), root_guid(), "/new.txt", false), 0);

  index_iface_peer peer(*iface_);
  ASSERT_EQ(peer.cur_cache()->count, 1);
  EXPECT_EQ(peer.cur_cache()->first->props->idx_ops, index_iface_props::IDX_OP_ADD);
  EXPECT_EQ(peer.cur_cache()->first->props->path, "/final.txt");
  const std::string j = journal();
  EXPECT_LT(j.find("*??|<ADD>"), j.find("*??|<REN>"));
  ASSERT_EQ(iface_->flush(), 0);
  EXPECT_EQ(full_path_of("O-new.txt"), "/5/final.txt");
}

TEST_F(RenameTest, flush_now_returns_after_the_index_has_the_new_name) {
  const index_iface_props a = file_props("a.txt");
  ASSERT_EQ(iface_->add_item(a), 0);
  ASSERT_EQ(iface_->flush(), 0);
  ASSERT_EQ(iface_->rename_item(renamed(a, "now.txt", root_guid()), root_guid(), "/a.txt", true), 0);
  EXPECT_EQ(full_path_of("O-a.txt"), "/5/now.txt");
  EXPECT_EQ(iface_->get_flush_status_msg(), "operational");

  // A failed synchronous flush does not fail the rename; the change stays pending.
  server().controls().fail_transactions(1, 4);
  ASSERT_EQ(iface_->rename_item(renamed(a, "later.txt", root_guid()), root_guid(), "/now.txt", true), 0);
  EXPECT_EQ(iface_->get_flush_status_msg(), "failed 1 times");
  EXPECT_EQ(full_path_of("O-a.txt"), "/5/now.txt");
}

TEST_F(RenameTest, refused_renames_change_nothing) {
  const index_iface_props a = file_props("a.txt");
  ASSERT_EQ(iface_->add_item(a), 0);
  ASSERT_EQ(iface_->flush(), 0);
  const std::string before = journal();

  index_iface_props deleted = renamed(a, "b.txt", root_guid());
  deleted.dtime = 5;
  EXPECT_EQ(iface_->rename_item(deleted, root_guid(), "/a.txt", false), 22);
  // A NUL is the one byte no name can hold, in the new path and in the old.
  index_iface_props unsafe = renamed(a, std::string("b\0c.txt", 7), root_guid());
  EXPECT_EQ(iface_->rename_item(unsafe, root_guid(), "/a.txt", false), 22);
  EXPECT_EQ(iface_->rename_item(renamed(a, "b.txt", root_guid()), root_guid(), std::string("/a\0.txt", 7), false), 22);

  // A journal write that fails takes out every entry the call made.
  fault_seam::ArmError(fault_seam::Op::kFileWrite, 1, EIO, "collect_file_");
  EXPECT_EQ(iface_->rename_item(renamed(a, "b.txt", "O-elsewhere"), root_guid(), "/a.txt", false), EIO);
  EXPECT_EQ(fault_seam::FiredCount(), 1);
  EXPECT_EQ(index_iface_peer(*iface_).cur_cache()->count, 0);
  EXPECT_EQ(pending_parent_entries(), 0);
  EXPECT_EQ(journal(), before);
  EXPECT_EQ(path_lookup("/a.txt"), 0);  // not renamed away: the index still answers
  EXPECT_EQ(iface_->rename_item(renamed(a, "b.txt", root_guid()), root_guid(), "/a.txt", false), 5);
}

// A rename of a pending add that cannot be journalled gives the add its path and parent back: the
// refused rename must not reach the index server with the add (nor be lost only at a restart).
TEST_F(RenameTest, refused_rename_of_a_pending_add_leaves_the_add_as_it_was) {
  const index_iface_props a = file_props("new.txt");
  ASSERT_EQ(iface_->add_item(a), 0);
  fault_seam::ArmError(fault_seam::Op::kFileWrite, 1, EIO, "collect_file_");
  EXPECT_EQ(iface_->rename_item(renamed(a, "gone.txt", "O-elsewhere", "/elsewhere"), root_guid(), "/new.txt", false), EIO);
  EXPECT_EQ(fault_seam::FiredCount(), 1);
  index_iface_peer peer(*iface_);
  ASSERT_EQ(peer.cur_cache()->count, 1);
  EXPECT_EQ(peer.cur_cache()->first->props->path, "/new.txt");
  EXPECT_EQ(peer.cur_cache()->first->props->parent_guid, root_guid());
  EXPECT_EQ(pending_parent_entries(), 1);  // the add's own
  EXPECT_EQ(path_lookup("/new.txt"), 0);
  ASSERT_EQ(iface_->flush(), 0);  // the journal is cut back to its whole lines, so changes are taken again
  EXPECT_EQ(full_path_of("O-new.txt"), "/5/new.txt");
}

}  // namespace
