// Remote finds and browses against the reference server over real HTTP: what comes back for each
// query kind, paging, the hiding of deleted items, the retry, and every failure the exchange can meet.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "canned_http_server.h"
#include "curl_pool.h"
#include "fault_seam.h"
#include "log_capture.h"
#include "props_text.h"
#include "remote_share.h"

using namespace iiface_test;
using ops = index_iface_props::ops;

namespace {

// Most tests here run on a fixture that starts a reference server, indexes a directory D holding a
// file F in two versions, and then calls the search front-ends through iface() with a selector. A
// test checks the return code together with what came back: one filled record for a find, a list
// of heap records for a browse. Failures come from the fault seam, from server controls or from a
// replaced search URL, and are confirmed through the captured log and the counters of the client
// pool. Two tests stand outside the fixture because they need a differently configured share or
// two shares on one server.
const ops ADD = index_iface_props::IDX_OP_ADD;
const ops DEL = index_iface_props::IDX_OP_DEL;

class SearchExec : public ::testing::Test {
 protected:
  // Both versions of F share a GUID and a path and differ in time, 1000 and 2000, so the time
  // windows used below (500, 1500, 1800 and so on) can select either one or neither. init() has to
  // succeed first, since the directory record is built from the root GUID.
  void SetUp() override {
    ASSERT_EQ(0, share_.init());
    dir_ = item_record("D", "D-v1", share_.root_guid(), "/d", 900, 040755);
    f1_ = item_record("F", "F-v1", "D", "/d/f", 1000);
    f2_ = item_record("F", "F-v2", "D", "/d/f", 2000);
    // The second version carries its own size, extent size, custom property and extended
    // attribute, so that the whole-record comparison further down has distinct values to match.
    f2_.size = 8192;
    f2_.extent_size = 65536;
    f2_.custom_props = {{"color", "red"}};
    f2_.xattr = "user.a=1";
    share_.index_changes({{ADD, dir_}, {ADD, f1_}, {ADD, f2_}});
  }
  // Lifts a fault that a test leaves armed, for instance when a failed ASSERT ends it early, so it
  // cannot strike the requests of the next test.
  void TearDown() override { fault_seam::Disarm(); }

  index_iface& iface() { return share_.iface(); }
  // Adds n files below a fresh directory and returns its selector values (GUID, path).
  std::pair<std::string, std::string> directory_with(int n) {
    // The count is part of the GUID and the path, so one test can create several directories
    // without a clash: 999 gives BIG999 at /big999, with children BIG999-c0 at /big999/f0 and
    // onwards.
    const std::string guid = "BIG" + std::to_string(n), path = "/big" + std::to_string(n);
    std::vector<change> changes = {{ADD, item_record(guid, guid + "-v", share_.root_guid(), path, 900, 040755)}};
    for (int i = 0; i < n; ++i) {
      const std::string c = guid + "-c" + std::to_string(i);
      changes.push_back({ADD, item_record(c, c + "-v", guid, path + "/f" + std::to_string(i), 1000 + i)});
    }
    share_.index_changes(changes);
    // Callers put c_str() of these strings into a selector, so the returned pair has to stay alive
    // for as long as the selector is used.
    return {guid, path};
  }

  CapturedLog& log() { return capture_.log(); }

  // Installed before init starts the flush thread, which reads the writer too.
  ScopedLogCapture capture_{-1};
  // Members are constructed in the order declared and destroyed in reverse. config_ and share_ are
  // both built from server_, so it must stay above them.
  RefServer server_{{served_share()}};
  HostConfig config_{server_};
  RemoteShare share_{server_, served_share()};
  index_iface_props dir_, f1_, f2_;
};

// Both window bounds are given in seconds and 0 leaves that side open. The upper bound is
// inclusive: before 2000 still finds F-v2, while before 1500 falls back to F-v1. A window from
// 1200 to 1800 holds neither version, and the find returns 2.
TEST_F(SearchExec, finds_pick_the_newest_version_within_the_window) {
  struct find_case {
    const char* label;
    bool by_path;
    const char* key;
    long long before, after;
    const char* version;  // asked for; the index server is not told
    int result;
    const char* version_found;
  } cases[] = {
      {"by GUID, no window", false, "F", 0, 0, nullptr, 0, "F-v2"},
      {"by GUID, before the second version", false, "F", 1500, 0, nullptr, 0, "F-v1"},
      {"by GUID, at the second version", false, "F", 2000, 0, nullptr, 0, "F-v2"},
      {"by GUID, after the first version", false, "F", 0, 1500, nullptr, 0, "F-v2"},
      {"by GUID, window between the versions", false, "F", 1800, 1200, nullptr, 2, nullptr},
      {"by GUID, before any version", false, "F", 500, 0, nullptr, 2, nullptr},
      {"by GUID, a version named: still the newest", false, "F", 0, 0, "F-v1", 0, "F-v2"},
      {"by GUID, unknown object", false, "NOPE", 0, 0, nullptr, 2, nullptr},
      {"by path, no window", true, "/d/f", 0, 0, nullptr, 0, "F-v2"},
      {"by path, before the second version", true, "/d/f", 1500, 0, nullptr, 0, "F-v1"},
      {"by path, the directory", true, "/d", 0, 0, nullptr, 0, "D-v1"},
      {"by path, other case on a case-sensitive share", true, "/D/F", 0, 0, nullptr, 2, nullptr},
      {"by path, unknown", true, "/d/g", 0, 0, nullptr, 2, nullptr},
  };
  for (const find_case& c : cases) {
    SCOPED_TRACE(c.label);
    index_iface_browse_fields sel;
    (c.by_path ? sel.path : sel.object_guid) = c.key;
    sel.before_time = c.before;
    sel.after_time = c.after;
    sel.version_guid = c.version;
    index_iface_props props;
    // A marker value shows that a find without a match leaves the version GUID of the caller's
    // record alone; the cases with result 2 expect to read it back.
    props.version_guid = "untouched";
    const int r = c.by_path ? iface().find_by_path(sel, props) : iface().find_by_guid(sel, props);
    EXPECT_EQ(c.result, r);
    EXPECT_EQ(c.version_found ? c.version_found : "untouched", props.version_guid);
  }
}

// Starts from the record that was indexed and overrides only the fields that a search result
// reports differently, so a field lost on the way shows up as a difference in the text.
TEST_F(SearchExec, a_found_item_carries_every_field_of_its_version) {
  index_iface_browse_fields sel;
  sel.object_guid = "F";
  index_iface_props props;
  ASSERT_EQ(0, iface().find_by_guid(sel, props));
  index_iface_props expected = f2_;
  // The name is the text after the last slash of the path, so "/d/f" gives "f".
  expected.name = "f";
  expected.vtime_sec = -1;  // results carry the version time in nanoseconds only
  // -1 means not deleted; a deleted item carries the time of its deletion here.
  expected.dtime = -1;
  expected.opaque1 = 0;  // the carried values are absent from these results and read as 0
  expected.opaque2 = 0;
  expected.opaque3 = 0;
  EXPECT_EQ(props_text(expected), props_text(props));
}

// The share is case-insensitive, unlike the fixture's, so "/mIXED" matches the item indexed as
// "/Mixed". The result repeats the spelling of the query, not the indexed one.
TEST(SearchExecCase, find_by_path_returns_the_path_as_the_caller_wrote_it) {
  RefServer server({served_share()});
  HostConfig config(server);
  RemoteShare share(server, served_share(), /*case_sensitive=*/false);
  ASSERT_EQ(0, share.init());
  share.index_changes({{ADD, item_record("X", "X-v", share.root_guid(), "/Mixed", 1000)}});
  index_iface_browse_fields sel;
  sel.path = "/mIXED";
  index_iface_props props;
  ASSERT_EQ(0, share.iface().find_by_path(sel, props));
  EXPECT_EQ("/mIXED", props.path);
  EXPECT_EQ("X", props.object_guid);
}

TEST_F(SearchExec, the_share_root_is_found_and_named_slash) {
  index_iface_browse_fields sel;
  sel.path = "/";
  index_iface_props props;
  ASSERT_EQ(0, iface().find_by_path(sel, props));
  EXPECT_EQ("/", props.path);
  EXPECT_EQ(share_.root_guid(), props.object_guid);
  EXPECT_EQ("", props.name) << "the front-end names an item by the text after the last '/'";
}

// The sizes lie around the page size of 1000: 999 fits a short page, 1000 fills one exactly, 1999
// needs a full and a short page, and 2500 needs two full ones and a half.
TEST_F(SearchExec, browses_page_through_every_child_once) {
  for (int n : {999, 1000, 1999, 2500}) {
    SCOPED_TRACE(n);
    const auto dir = directory_with(n);
    for (bool by_path : {false, true}) {
      index_iface_browse_fields sel;
      (by_path ? sel.path : sel.object_guid) = by_path ? dir.second.c_str() : dir.first.c_str();
      std::list<index_iface_props*> items;
      const int r = by_path ? iface().browse_by_path(sel, items) : iface().browse_by_guid(sel, items);
      ASSERT_EQ(0, r);
      std::set<std::string> guids;
      // The set drops repeats. Comparing its size as well as the list's catches a child delivered
      // twice in place of one that was missed, which the list length alone would hide.
      for (index_iface_props* p : items) guids.insert(p->object_guid);
      EXPECT_EQ(static_cast<size_t>(n), items.size());
      EXPECT_EQ(static_cast<size_t>(n), guids.size());
      // The records belong to the caller after a browse and are released through the interface
      // that allocated them.
      iface().delete_browse_memory(items);
    }
  }
}

TEST_F(SearchExec, a_full_page_asks_for_the_next_one_and_a_short_page_does_not) {
  // Both attempts of the second exchange fail: only a browse that asks for a second page notices.
  for (int n : {999, 1000}) {
    SCOPED_TRACE(n);
    const auto dir = directory_with(n);
    // Starts at the second matching call and fails two in a row. The first page is call 1; the
    // second page's attempt and its retry are calls 2 and 3.
    fault_seam::ArmError(fault_seam::Op::kHttp, 2, ECONNREFUSED, "doWebSearch", 2);
    index_iface_browse_fields sel;
    sel.object_guid = dir.first.c_str();
    // The record is allocated with new because the interface frees it together with its own
    // records.
    std::list<index_iface_props*> items = {new index_iface_props()};  // the caller's own record
    const int r = iface().browse_by_guid(sel, items);
    if (n == 1000) {
      EXPECT_LT(r, 0);
      EXPECT_TRUE(items.empty()) << "a failing page frees the whole list, the caller's records included";
      EXPECT_EQ(2, fault_seam::FiredCount());
    } else {
      EXPECT_EQ(0, r);
      // A browse appends to the list it is given, so the caller's record is still there beside the
      // 999 children.
      EXPECT_EQ(1u + 999u, items.size());
      EXPECT_EQ(0, fault_seam::FiredCount());
    }
    // With 999 children the fault has not fired and is still armed here. FiredCount() is read
    // before this point.
    fault_seam::Disarm();
    iface().delete_browse_memory(items);
  }
}

TEST_F(SearchExec, deleted_items_are_hidden_from_the_time_of_their_deletion) {
  index_iface_props g = item_record("G", "G-v1", "D", "/d/g", 1000);
  share_.index_changes({{ADD, g}, {DEL, deletion_of(g, 3000)}});
  struct hide_case {
    long long before;
    int result;
  } cases[] = {{0, 2}, {3000, 2}, {2999, 0}};
  for (const hide_case& c : cases) {
    SCOPED_TRACE(c.before);
    index_iface_browse_fields sel;
    sel.object_guid = "G";
    sel.before_time = c.before;
    index_iface_props props;
    ASSERT_EQ(c.result, iface().find_by_guid(sel, props));
    if (c.result == 0) {
      EXPECT_EQ(3000, props.dtime);
    }
  }
  index_iface_browse_fields sel;
  sel.object_guid = "D";
  std::list<index_iface_props*> items;
  ASSERT_EQ(0, iface().browse_by_guid(sel, items));
  ASSERT_EQ(1u, items.size()) << "the deleted sibling is left out";
  EXPECT_EQ("F", items.front()->object_guid);
  iface().delete_browse_memory(items);
}

// The same three extents are read through two front-ends that treat deletion differently: the
// search for extents not backed up returns the deleted E1, while the file's own extent listing
// omits it.
TEST_F(SearchExec, extents_not_backed_up_keep_deleted_ones) {
  share_.index_changes({{ADD, extent_record("F", "E0", 0, 2100)},
                        {ADD, extent_record("F", "E1", 1, 2100)},
                        {ADD, extent_record("F", "E2", 2, 2100)},
                        {DEL, deletion_of(extent_record("F", "E1", 1, 2100), 2200)}});
  // Marks E2 as backed up directly in the server's store, under subclient 12, the one that
  // served_share() uses.
  ASSERT_TRUE(server_.server().store().set_archive_file(12, "E2", 77));

  std::list<index_iface_props*> items;
  ASSERT_EQ(0, iface().browse_extents_not_backedup(items));
  std::map<std::string, index_iface_props> by_version;
  for (index_iface_props* p : items) by_version[p->version_guid] = *p;
  // Checked before the lookups below, because operator[] would quietly add a blank record for a
  // version that is missing.
  ASSERT_EQ(2u, by_version.size()) << "E2 is backed up";
  EXPECT_EQ(-1, by_version["E0"].dtime);
  EXPECT_EQ(2200, by_version["E1"].dtime) << "kept although deleted";
  EXPECT_EQ(1, by_version["E1"].is_extent);
  EXPECT_EQ(1, by_version["E1"].extent_number);
  // The list is reused for the next browse, which appends, so it must be emptied first or the
  // extent numbers would include these records.
  iface().delete_browse_memory(items);

  index_iface_browse_fields sel;
  sel.object_guid = "F";
  ASSERT_EQ(0, iface().browse_file_extents(sel, items));
  std::vector<long long> numbers;
  for (index_iface_props* p : items) numbers.push_back(p->extent_number);
  EXPECT_EQ((std::vector<long long>{0, 2}), numbers) << "the file's extents hide the deleted one";
  iface().delete_browse_memory(items);
}

TEST_F(SearchExec, a_failed_first_attempt_is_retried_once) {
  log().clear();
  CurlWrapperCache* pool = share_.peer().curl_cache();
  // Only the difference counts, since setting up the share may already have returned failed
  // clients.
  const long failed_before = pool->FailedReturns();
  fault_seam::ArmError(fault_seam::Op::kHttp, 1, ECONNREFUSED, "doWebSearch");
  index_iface_browse_fields sel;
  sel.object_guid = "F";
  index_iface_props props;
  EXPECT_EQ(0, iface().find_by_guid(sel, props));
  EXPECT_EQ("F-v2", props.version_guid);
  EXPECT_EQ(1, log().count("INDEX_IFACE: Error: GetCurlResponse failed, ret ["));
  EXPECT_EQ(failed_before + 1, pool->FailedReturns()) << "the failed client goes back marked failed";
  EXPECT_EQ(0, pool->LentCount());

  log().clear();
  // Now the retry fails too. The caller gets the code of the failure, each attempt logs that same
  // code, and the pool has three failed returns in total: one from the first part and two from
  // here.
  fault_seam::ArmError(fault_seam::Op::kHttp, 1, ECONNREFUSED, "doWebSearch", 2);
  const int r = iface().find_by_guid(sel, props);
  EXPECT_LT(r, 0);
  EXPECT_EQ(2, log().count("INDEX_IFACE: Error: GetCurlResponse failed, ret [" + std::to_string(r) + "]."));
  EXPECT_EQ(failed_before + 3, pool->FailedReturns());
}

TEST_F(SearchExec, an_error_list_fails_finds_and_browses_with_5) {
  log().clear();
  // Two error answers are enough for one find and one browse because an error list is not retried.
  // If it were, the find would use up both and the browse would succeed.
  server_.server().controls().search_errors(2, 22, "cannot serve");
  index_iface_browse_fields sel;
  sel.object_guid = "F";
  index_iface_props props;
  EXPECT_EQ(5, iface().find_by_guid(sel, props));
  EXPECT_EQ("", props.version_guid);
  sel.object_guid = "D";
  std::list<index_iface_props*> items = {new index_iface_props()};
  EXPECT_EQ(5, iface().browse_by_guid(sel, items));
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(2, log().count("INDEX_IFACE: curl response error code: 22 [cannot serve]"));
  EXPECT_EQ("failed", iface().get_query_status_msg());
}

TEST_F(SearchExec, an_unreadable_response_fails_finds_and_browses_with_5) {
  CannedHttpServer garbage([](const std::string&, const std::string&) { return std::string("<msg family="); });
  // The URL is replaced only after SetUp, so initialising and indexing went to the reference
  // server and just the searches reach the broken one.
  share_.peer().search_url() = garbage.base_url() + "RKWebService.svc/doWebSearch";
  log().clear();
  index_iface_browse_fields sel;
  sel.object_guid = "F";
  index_iface_props props;
  EXPECT_EQ(5, iface().find_by_guid(sel, props));
  std::list<index_iface_props*> items;
  EXPECT_EQ(5, iface().browse_by_guid(sel, items)) << "an unreadable page is not an empty directory";
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(2, log().count("INDEX_IFACE: Failed to unserialize curl response [0]"));
}

TEST_F(SearchExec, a_refused_connection_reaches_every_front_end_as_the_http_code) {
  share_.peer().search_url() = refused_url() + "RKWebService.svc/doWebSearch";
  // Sets both the GUID and the path so that one selector serves the front-ends of either kind.
  index_iface_browse_fields sel;
  sel.object_guid = "F";
  sel.path = "/d/f";
  index_iface_props props;
  std::list<index_iface_props*> items;
  const int codes[] = {iface().find_by_guid(sel, props),        iface().find_by_path(sel, props),
                       iface().browse_by_guid(sel, items),      iface().browse_by_path(sel, items),
                       iface().browse_file_extents(sel, items), iface().browse_extents_not_backedup(items)};
  for (int code : codes) EXPECT_EQ(-7, code) << "curl's 'could not connect', negated";
  EXPECT_TRUE(items.empty());
}

// Eight threads make 20 finds each. Every fifth round, shifted by the thread number, adds a browse
// of 1500 children, which takes two pages: thread 0 browses in rounds 0, 5, 10 and 15, thread 1 in
// rounds 4, 9, 14 and 19. Finds and paged browses therefore overlap.
TEST_F(SearchExec, remote_searches_run_from_many_threads_at_once) {
  const auto dir = directory_with(1500);
  // Threads only count mismatches; the total is asserted once they have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        index_iface_browse_fields sel;
        index_iface_props props;
        sel.object_guid = "F";
        if (iface().find_by_guid(sel, props) != 0 || props.version_guid != "F-v2") ++wrong;
        if ((i + t) % 5 != 0) continue;
        sel.object_guid = dir.first.c_str();
        std::list<index_iface_props*> items;
        if (iface().browse_by_guid(sel, items) != 0 || items.size() != 1500) ++wrong;
        iface().delete_browse_memory(items);
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
  // Each client borrowed from the pool must be back once the threads have finished.
  EXPECT_EQ(0, share_.peer().curl_cache()->LentCount());
}

TEST(SearchExecServerKinds, custom_properties_are_named_by_the_server_kind) {
  const ShareConfig plain = served_share();  // subclient 12, kind 1
  const ShareConfig cloud = served_share(cloud_share());  // subclient 13, kind 5
  RefServer server({plain, cloud});
  HostConfig config(server);
  for (const ShareConfig& sc : {plain, cloud}) {
    SCOPED_TRACE(sc.server_kind);
    RemoteShare share(server, sc);
    ASSERT_EQ(0, share.init());
    EXPECT_EQ(sc.server_kind == 5, share.peer().is_solr_cloud());
    index_iface_props item = item_record("C", "C-v", share.root_guid(), "/c", 1000);
    item.custom_props = {{"color", "red"}, {"size", "xl"}};
    // The item is deleted at 5000 and searched for with a window ending at 4000, so it is found
    // and its deletion time must arrive from both server kinds.
    share.index_changes({{ADD, item}, {DEL, deletion_of(item, 5000)}});
    index_iface_browse_fields sel;
    sel.object_guid = "C";
    sel.before_time = 4000;
    index_iface_props props;
    ASSERT_EQ(0, share.iface().find_by_guid(sel, props));
    // Kind 5 returns custom properties with the "cust_" prefix still on the name, the other kind
    // returns the bare name.
    const std::map<std::string, std::string> expected =
        sc.server_kind == 5 ? std::map<std::string, std::string>{{"cust_color", "red"}, {"cust_size", "xl"}}
                            : std::map<std::string, std::string>{{"color", "red"}, {"size", "xl"}};
    EXPECT_EQ(expected, props.custom_props);
    EXPECT_EQ(5000, props.dtime);
  }
}

}  // namespace
