// The front-ends against the reference server: a pending update laid over the index server's
// answer, a browse that flushes a pending child first, the counters and status texts of the calls
// that reach the remote search, and finds by path of a past time over several versions.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <list>
#include <utility>
#include <vector>

#include "iface_peer.h"
#include "log_capture.h"
#include "share_fixture.h"

using namespace iiface_test;

namespace {

constexpr long long kT = 1700000000;

class lookup_itest : public ShareFixture {
 protected:
  // A file's first version at kT and its second, at the same path, at kT + 10.
  static std::pair<index_iface_props, index_iface_props> two_versions(const char* name) {
    index_iface_props first = file_props(name);
    first.vtime = index_iface_sec_to_ns(kT);
    index_iface_props second = first;
    second.version_guid = std::string("V2-") + name;
    second.vtime = index_iface_sec_to_ns(kT + 10);
    return {first, second};
  }
  static std::string counter(index_iface& i, const char* key) {
    std::map<std::string, std::string> c;
    i.get_counters(c);
    return c[key];
  }
};

TEST_F(lookup_itest, pending_update_is_laid_over_the_index_servers_answer) {
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  index_iface_props file = file_props("a.txt");
  file.uid_valid = true;
  file.uid = 7;
  ASSERT_EQ(iface->add_item(file), 0);
  ASSERT_EQ(iface->flush(), 0);
  ASSERT_TRUE(is_stored("O-a.txt"));

  index_iface_props update;
  update.object_guid = file.object_guid;
  update.version_guid = file.version_guid;
  update.vtime = file.vtime;
  update.path = file.path;  // a path lookup finds pending records by their path
  update.size = 777;
  ASSERT_EQ(iface->update_item(update), 0);  // pending: the index server still has size 10

  index_iface_browse_fields by_guid;
  by_guid.object_guid = file.object_guid.c_str();
  index_iface_props got;
  ASSERT_EQ(iface->find_by_guid(by_guid, got), 0);
  EXPECT_EQ(got.size, 777);  // the pending field
  EXPECT_EQ(got.uid, 7u);    // the index server's field
  EXPECT_EQ(got.path, "/a.txt");
  EXPECT_EQ(got.name, "a.txt");
  EXPECT_EQ(iface->get_query_status_msg(), "operational");

  index_iface_browse_fields by_path;
  by_path.path = "/a.txt";
  index_iface_props got_by_path;
  ASSERT_EQ(iface->find_by_path(by_path, got_by_path), 0);
  EXPECT_EQ(got_by_path.size, 777);
  EXPECT_EQ(got_by_path.name, "a.txt");
  EXPECT_EQ(counter(*iface, "index.finds"), "2");

  index_iface_browse_fields unknown;
  unknown.object_guid = "never-recorded";
  index_iface_props untouched;
  untouched.name = "caller's";
  EXPECT_EQ(iface->find_by_guid(unknown, untouched), ENOENT);
  EXPECT_EQ(untouched.name, "caller's");
  EXPECT_EQ(iface->get_query_status_msg(), "failed");
}

TEST_F(lookup_itest, browse_of_a_directory_with_a_pending_child_flushes_first) {
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  index_iface_props dir = dir_props("d");
  ASSERT_EQ(iface->add_item(dir), 0);
  ASSERT_EQ(iface->flush(), 0);
  ASSERT_EQ(iface->add_item(file_props("new.txt", dir.object_guid, "/d")), 0);  // pending child

  index_iface_browse_fields by_guid;
  by_guid.object_guid = dir.object_guid.c_str();
  std::list<index_iface_props*> items;
  ASSERT_EQ(iface->browse_by_guid(by_guid, items), 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.front()->object_guid, "O-new.txt");
  iface->delete_browse_memory(items);
  EXPECT_EQ(counter(*iface, "index.browse_children"), "1");
  EXPECT_EQ(iface->get_query_status_msg(), "operational");

  ASSERT_EQ(iface->add_item(file_props("second.txt", dir.object_guid, "/d")), 0);
  index_iface_browse_fields by_path;
  by_path.path = "/d";
  index_iface_peer(*iface).set_query_msg_failed();
  ASSERT_EQ(iface->browse_by_path(by_path, items), 0);
  EXPECT_EQ(items.size(), 2u);
  iface->delete_browse_memory(items);
  EXPECT_EQ(iface->get_query_status_msg(), "failed");  // browse_by_path never sets it
  EXPECT_EQ(counter(*iface, "index.browse_children"), "2");
}

// What a find of a path at a past time answers: ENOENT, or the version that held the path then.
struct past_find {
  long long before_time;
  int result;
  const char* version_guid;
};

// Each change delivered before the next, so that the index server answers every find that follows.
void deliver_each(index_iface& iface, const std::vector<std::function<int()>>& changes) {
  for (const auto& change : changes) {
    ASSERT_EQ(change(), 0);
    ASSERT_EQ(iface.flush(), 0);
  }
}

void expect_past_finds(index_iface& iface, const char* path, std::initializer_list<past_find> cases) {
  for (const past_find& c : cases) {
    index_iface_browse_fields by_path;
    by_path.path = path;
    by_path.before_time = c.before_time;
    index_iface_props got;
    EXPECT_EQ(iface.find_by_path(by_path, got), c.result) << "before_time " << c.before_time;
    if (c.result == 0) EXPECT_EQ(got.version_guid, c.version_guid) << "before_time " << c.before_time;
  }
}

// A path held over time by the versions of a deleted file and then by a file renamed onto it: a find
// of a past time answers what held the path then, never an older version of the deleted file.
TEST_F(lookup_itest, a_path_find_of_a_past_time_skips_the_older_versions_of_a_deleted_file) {
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  auto [first, second] = two_versions("a.txt");
  index_iface_props gone = second;
  gone.dtime = kT + 20;
  gone.vtime = index_iface_sec_to_ns(kT + 20);
  index_iface_props other = file_props("b.txt");
  other.vtime = index_iface_sec_to_ns(kT + 30);
  index_iface_props moved = other;
  moved.path = "/a.txt";
  moved.ctime = kT + 40;
  deliver_each(*iface, {[&] { return iface->add_item(first); }, [&] { return iface->add_item(second); },
                        [&] { return iface->delete_item(gone); }, [&] { return iface->add_item(other); },
                        [&] { return iface->rename_item(moved, root_guid(), "/b.txt", false); }});
  expect_past_finds(*iface, "/a.txt",
                    {{kT + 5, 0, "V-a.txt"},      // the first version held it
                     {kT + 15, 0, "V2-a.txt"},    // the second version
                     {kT + 25, ENOENT, ""},       // deleted: the first version no longer holds it
                     {kT + 45, 0, "V-b.txt"}});   // the renamed file
}

// The older version of a file keeps the path it had when the file's newer version was renamed away:
// a find of a later time does not answer that older version.
TEST_F(lookup_itest, a_path_find_of_a_past_time_skips_a_version_replaced_elsewhere) {
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  auto [first, second] = two_versions("a.txt");
  index_iface_props moved = second;
  moved.path = "/c.txt";
  moved.ctime = kT + 20;
  deliver_each(*iface, {[&] { return iface->add_item(first); }, [&] { return iface->add_item(second); },
                        [&] { return iface->rename_item(moved, root_guid(), "/a.txt", false); }});
  expect_past_finds(*iface, "/a.txt", {{kT + 5, 0, "V-a.txt"}, {kT + 30, ENOENT, ""}});
}

}  // namespace
