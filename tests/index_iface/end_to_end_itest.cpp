// One share through its whole life with the reference server: init, changes recorded and looked up
// while pending, flushed and looked up again from the index, a restart that replays what was never
// flushed, and cleanup. Each step checks the index server's store as well, to tell answers from the
// caches apart from answers of the index server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "remote_share.h"

using namespace iiface_test;

namespace {

class ShareLife : public ::testing::Test {
 protected:
  index_iface& iface() { return share_.iface(); }

  // Whether the index server's store holds the version.
  bool indexed(const std::string& version_guid) {
    for (const auto& it : server_.server().items(12))
      if (it.version_guid == version_guid) return true;
    return false;
  }
  int find_guid(const std::string& guid, index_iface_props* out, long long before = 0) {
    index_iface_browse_fields sel;
    sel.object_guid = guid.c_str();
    sel.before_time = before;
    return iface().find_by_guid(sel, *out);
  }
  int find_path(const std::string& path, index_iface_props* out) {
    index_iface_browse_fields sel;
    sel.path = path.c_str();
    return iface().find_by_path(sel, *out);
  }
  // The object GUIDs of the directory's children, browsed by GUID and by path (which must agree).
  std::set<std::string> children(const std::string& guid, const std::string& path) {
    std::set<std::string> by_guid, by_path;
    for (bool use_path : {false, true}) {
      index_iface_browse_fields sel;
      (use_path ? sel.path : sel.object_guid) = use_path ? path.c_str() : guid.c_str();
      std::list<index_iface_props*> items;
      EXPECT_EQ(0, use_path ? iface().browse_by_path(sel, items) : iface().browse_by_guid(sel, items));
      for (index_iface_props* p : items) (use_path ? by_path : by_guid).insert(p->object_guid);
      iface().delete_browse_memory(items);
    }
    EXPECT_EQ(by_guid, by_path);
    return by_guid;
  }

  RefServer server_{{served_share()}};
  HostConfig config_{server_};
  RemoteShare share_{server_, served_share()};
};

TEST_F(ShareLife, a_share_from_init_to_cleanup) {
  ASSERT_EQ(0, share_.init());
  const std::string root = share_.root_guid();
  index_iface_props props;

  // Pending adds are visible at once, from the caches alone.
  const index_iface_props dir = item_record("D", "D-v1", root, "/d", 1000, 040755);
  const index_iface_props a = item_record("A", "A-v1", "D", "/d/a", 1001);
  const index_iface_props b = item_record("B", "B-v1", "D", "/d/b", 1002);
  ASSERT_EQ(0, iface().add_item(dir));
  ASSERT_EQ(0, iface().add_item(a));
  ASSERT_EQ(0, iface().add_item(b));
  ASSERT_EQ(0, find_guid("A", &props));
  EXPECT_EQ("/d/a", props.path);
  EXPECT_EQ("a", props.name);
  ASSERT_EQ(0, find_path("/d/b", &props));
  EXPECT_EQ("B", props.object_guid);
  EXPECT_FALSE(indexed("A-v1")) << "answered before the index server has the item";

  // A browse of a directory with pending children lists them without waiting for a delivery.
  EXPECT_EQ((std::set<std::string>{"A", "B"}), children("D", "/d"));
  EXPECT_EQ((std::set<std::string>{"D"}), children(root, "/"));
  EXPECT_FALSE(indexed("A-v1"));
  ASSERT_EQ(0, iface().flush());
  EXPECT_TRUE(indexed("A-v1"));
  EXPECT_EQ((std::set<std::string>{"A", "B"}), children("D", "/d"));
  ASSERT_EQ(0, find_guid("A", &props));
  EXPECT_EQ(4096, props.size) << "now answered by the index server";

  // A pending update is laid over the index server's answer.
  index_iface_props grown;
  grown.object_guid = "A";
  grown.version_guid = "A-v1";
  grown.size = 9999;
  grown.vtime = a.vtime;
  ASSERT_EQ(0, iface().update_item(grown));
  props = index_iface_props();
  ASSERT_EQ(0, find_guid("A", &props));
  EXPECT_EQ(9999, props.size);
  EXPECT_EQ("/d/a", props.path) << "the rest comes from the index server";
  EXPECT_EQ(1000u, props.uid);

  // A rename: the old path is gone at once; the new one is indexed by the next flush.
  index_iface_props moved = b;
  moved.path = "/d/c";
  ASSERT_EQ(0, iface().rename_item(moved, "D", "/d/b", false));
  EXPECT_EQ(2, find_path("/d/b", &props));
  ASSERT_EQ(0, find_guid("B", &props));
  EXPECT_EQ("/d/c", props.path) << "the pending rename over the index server's record";

  // A pending delete hides the item at once.
  index_iface_props gone;
  gone.object_guid = "A";
  gone.version_guid = "A-v1";
  gone.parent_guid = "D";
  gone.vtime = a.vtime;
  gone.dtime = 3000;
  ASSERT_EQ(0, iface().delete_item(gone));
  EXPECT_EQ(2, find_guid("A", &props));

  ASSERT_EQ(0, iface().flush());
  EXPECT_EQ(2, find_path("/d/b", &props));
  ASSERT_EQ(0, find_path("/d/c", &props));
  EXPECT_EQ("B", props.object_guid);
  EXPECT_EQ(2, find_guid("A", &props)) << "deleted in the index now";
  ASSERT_EQ(0, find_guid("A", &props, 2999)) << "but found as of before its deletion";
  EXPECT_EQ(9999, props.size);
  EXPECT_EQ(3000, props.dtime);
  EXPECT_EQ((std::set<std::string>{"B"}), children("D", "/d"));

  // Changes recorded but never delivered survive a restart: the journal is replayed and delivered.
  // The hook file holds back the delivery that the flush thread attempts as it stops.
  const std::string hook = config_.dir() + "/no_flush_hook";
  { std::ofstream(hook) << ""; }
  ASSERT_EQ(0, iface().add_item(item_record("E", "E-v1", "D", "/d/e", 1003)));
  share_.rebuild();
  EXPECT_FALSE(indexed("E-v1"));
  ASSERT_EQ(0, unlink(hook.c_str()));
  ASSERT_EQ(0, share_.init());
  EXPECT_TRUE(indexed("E-v1")) << "init delivers the replayed changes";
  ASSERT_EQ(0, find_path("/d/e", &props));
  EXPECT_EQ("E", props.object_guid);
  EXPECT_EQ((std::set<std::string>{"B", "E"}), children("D", "/d"));

  // Cleanup removes the share's collect directory with its journals.
  const std::string collect_dir = share_.peer().collect_dir();
  struct stat st;
  ASSERT_EQ(0, stat(collect_dir.c_str(), &st));
  iface().cleanup();
  EXPECT_NE(0, stat(collect_dir.c_str(), &st));
  share_.destroy();
  EXPECT_TRUE(indexed("E-v1")) << "what was delivered stays in the index";
}

}  // namespace
