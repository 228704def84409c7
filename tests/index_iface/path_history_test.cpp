// Carrying paths across pending renames: a path of the index server's namespace, or one that a
// pending record was given after some change, to the namespace a query at a given time sees, and
// back to the index server's path.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "path_history.h"

namespace {

constexpr path_time_t kNow = LLONG_MAX;

path_change change(uint64_t seq, path_time_t time, const char* from, const char* to) {
  path_change c;
  c.seq = seq;
  c.time = time;
  c.old_path = from;
  c.new_path = to;
  return c;
}

struct histories {
  path_history older, newer;
  path_histories view(bool case_sensitive = true) const { return path_histories{&older, &newer, case_sensitive}; }
};

TEST(path_history, paths_follow_the_renames_a_query_sees) {
  histories h;
  h.older.add(change(1, 100, "/d", "/e"));    // mv /d /e
  h.newer.add(change(3, 300, "/e/f", "/g"));  // mv /e/f /g
  h.newer.add(change(5, 500, "/a", "/a~"));   // mv /a /a~, then
  h.newer.add(change(6, 600, "/tmp", "/a"));  // mv /tmp /a
  const path_histories v = h.view();
  struct row {
    const char* path;
    uint64_t since;
    path_time_t upper;
    const char* expected;
  } rows[] = {
      {"/d/x", 0, kNow, "/e/x"},            // below a renamed directory
      {"/d", 0, kNow, "/e"},                // the directory itself
      {"/dx/y", 0, kNow, "/dx/y"},          // a sibling that shares a prefix of letters
      {"/d/f/z", 0, kNow, "/g/z"},          // two renames in two generations
      {"/e/f/z", 1, kNow, "/g/z"},          // a path given after the first rename
      {"/g/z", 3, kNow, "/g/z"},            // a path given after both
      {"/a", 0, kNow, "/a~"},               // the old holder of a path taken over
      {"/tmp", 0, kNow, "/a"},              // the new one
      {"/a", 6, kNow, "/a"},                // a record given /a after the takeover keeps it
      {"/d/x", 0, 250, "/e/x"},             // a query between the renames sees the first only
      {"/g/z", 3, 250, "/e/f/z"},           // a later path taken back to that moment
      {"/g/z", 3, 50, "/d/f/z"},            // and to one before every rename
      {"/a", 6, 550, "/tmp"},               // before the takeover, the new holder was elsewhere
  };
  for (const row& r : rows)
    EXPECT_EQ(v.path_at(r.path, r.since, r.upper), r.expected) << r.path << " since " << r.since << " at " << r.upper;
}

TEST(path_history, index_server_paths_of_what_a_query_sees) {
  histories h;
  h.older.add(change(1, 100, "/d", "/e"));
  h.newer.add(change(2, 200, "/a", "/b"));
  h.newer.add(change(3, 300, "/c", "/a"));  // /a is now another item
  const path_histories v = h.view();
  EXPECT_EQ(v.server_path("/e/x", kNow), "/d/x");
  EXPECT_EQ(v.server_path("/b", kNow), "/a");
  EXPECT_EQ(v.server_path("/a", kNow), "/c");
  EXPECT_EQ(v.server_path("/b", 250), "/a");  // before /c came to /a
  EXPECT_EQ(v.server_path("/a", 250), "/a");  // empty then: what is there on the index server moved on
  EXPECT_EQ(v.path_at("/a", 0, 250), "/b");
  EXPECT_EQ(v.server_path("/z", kNow), "/z");
  // Carried forward, what the index server has at an old path lands elsewhere: /a/x of the index
  // server is below the item now at /b.
  EXPECT_EQ(v.path_at(v.server_path("/a/x", kNow), 0, kNow), "/a/x");
  EXPECT_EQ(v.path_at("/a/x", 0, kNow), "/b/x");
}

TEST(path_history, an_item_is_in_the_directory_it_was_in_at_the_query_time) {
  histories h;
  path_change to_e = change(2, 200, "/d/f", "/e/f");
  to_e.object_guid = "F";
  to_e.old_parent = "D";
  to_e.new_parent = "E";
  h.older.add(to_e);
  path_change to_g = change(4, 400, "/e/f", "/g/f");
  to_g.object_guid = "F";
  to_g.old_parent = "E";
  to_g.new_parent = "G";
  h.newer.add(to_g);
  const path_histories v = h.view();
  EXPECT_EQ(v.parent_at("F", "G", 4, kNow), "G");
  EXPECT_EQ(v.parent_at("F", "G", 4, 300), "E");
  EXPECT_EQ(v.parent_at("F", "G", 4, 100), "D");
  EXPECT_EQ(v.parent_at("F", "D", 0, kNow), "G");  // the index server's directory, carried forward
  EXPECT_EQ(v.parent_at("X", "D", 0, kNow), "D");  // another item's moves are not its own
}

TEST(path_history, case_follows_the_share) {
  histories h;
  h.newer.add(change(1, 100, "/Docs", "/Papers"));
  EXPECT_EQ(h.view(false).path_at("/docs/a", 0, kNow), "/Papers/a");
  EXPECT_EQ(h.view(true).path_at("/docs/a", 0, kNow), "/docs/a");
}

TEST(path_history, a_change_without_a_time_is_seen_by_every_query) {
  EXPECT_EQ(path_change_time(-1), LLONG_MIN);
  EXPECT_EQ(path_change_time(1700000000), 1700000000000000000LL);
  histories h;
  h.newer.add(change(1, path_change_time(-1), "/a", "/b"));
  EXPECT_EQ(h.view().path_at("/a", 0, 1), "/b");
}

}  // namespace
