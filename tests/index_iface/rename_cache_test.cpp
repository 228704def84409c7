// The rename cache: a renamed-away path stops resolving at once, chains keep only the last step,
// deletes forget, and both generations are asked.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "iface_peer.h"
#include "index_iface_rename.h"

namespace {

class rename_cache : public ::testing::Test {
 protected:
  rename_cache() : args_(index_iface_peer::make_args("/nonexistent", "share")) {
    iface_ = std::make_unique<index_iface>(args_);
    peer_ = std::make_unique<index_iface_peer>(*iface_);
    EXPECT_EQ(peer_->set_up_caches(), 0);
  }
  // Remembers old_path -> new_path as a rename that happened at ctime (seconds).
  void renamed(const std::string& old_path, const std::string& new_path, long long ctime = 10) {
    index_iface_props p;
    p.path = new_path;
    p.object_guid = "O";
    p.ctime = ctime;
    ASSERT_EQ(peer_->add_to_rename_cache(p, old_path), 0);
  }
  // 0 when path was renamed away before real_before_time (ns), or before before_time (s) when set.
  int asked(const char* path, index_iface_time_t real_before_time = index_iface_sec_to_ns(1000),
            long long before_time = 0) {
    index_iface_browse_fields f;
    f.path = path;
    f.real_before_time = real_before_time;
    f.before_time = before_time;
    f.after_time = 5;  // plays no part
    return peer_->was_path_renamed(f);
  }

  index_iface::args args_;
  std::unique_ptr<index_iface> iface_;
  std::unique_ptr<index_iface_peer> peer_;
};

TEST_F(rename_cache, old_path_is_gone_from_the_rename_time_on) {
  renamed("/a", "/b", 10);
  EXPECT_EQ(asked("/a"), 0);
  EXPECT_EQ(asked("/a", index_iface_sec_to_ns(10)), 1);  // strictly before
  EXPECT_EQ(asked("/a", index_iface_sec_to_ns(10) + 1), 0);
  EXPECT_EQ(asked("/b"), 1);
  EXPECT_EQ(asked("/c"), 1);
  // A query bounded by before_time sees the namespace as it was then.
  EXPECT_EQ(asked("/a", index_iface_sec_to_ns(1000), 10), 1);
  EXPECT_EQ(asked("/a", index_iface_sec_to_ns(1000), 11), 0);
}

TEST_F(rename_cache, a_chain_keeps_only_its_last_step) {
  renamed("/a", "/b");
  renamed("/b", "/c");
  EXPECT_EQ(asked("/a"), 1);
  EXPECT_EQ(asked("/b"), 0);
  EXPECT_EQ(generic_cache_count(peer_->cur_ren_cache()), 1);
}

TEST_F(rename_cache, deleting_the_new_path_forgets_the_rename_in_both_generations) {
  renamed("/a", "/b");
  peer_->swap_generations();
  renamed("/x", "/b");
  index_iface_props gone;
  gone.path = "/b";
  peer_->delete_from_rename_cache(gone);
  EXPECT_EQ(asked("/a"), 1);
  EXPECT_EQ(asked("/x"), 1);
}

TEST_F(rename_cache, old_generation_is_asked_too_and_emptying_it_forgets) {
  renamed("/a", "/b");
  peer_->swap_generations();
  EXPECT_EQ(asked("/a"), 0);
  generic_cache_remove_all(peer_->old_ren_cache());
  EXPECT_EQ(asked("/a"), 1);
}

TEST_F(rename_cache, unset_ctime_counts_as_long_ago) {
  renamed("/a", "/b", -1);
  EXPECT_EQ(asked("/a", 0), 0);
}

TEST(rename_strings, copies_cross_unchanged) {
  EXPECT_EQ(string_from_rkstring("a/b"), "a/b");
  EXPECT_EQ(string_to_rkstring(""), "");
}

}  // namespace
