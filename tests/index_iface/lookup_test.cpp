// Lookups without a server: the cache-first composition across both generations, and the
// front-ends' counters and status texts on every path that needs no remote answer (the remote search
// fails here: the object has no HTTP clients).
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "iface_peer.h"
#include "log_capture.h"
#include "props_text.h"
#include "ref_server.h"

namespace {

using ops = index_iface_props::ops;
// The log texts expected below print these as numbers: ADD appears as idx_ops [1] and UPD as
// idx_ops [2].
constexpr ops ADD = index_iface_props::IDX_OP_ADD;
constexpr ops UPD = index_iface_props::IDX_OP_UPD;
constexpr ops DEL = index_iface_props::IDX_OP_DEL;
constexpr ops REN = index_iface_props::IDX_OP_REN;

// One pending record of object "O", version v, at path /d/o.
struct pending {
  ops op;
  const char* version;
  // In nanoseconds: before_time_replaces_the_real_upper_bound builds it with
  // index_iface_sec_to_ns.
  index_iface_time_t vtime;
  long long size;   // -1: not set
  long long mtime;  // -1: not set
};

// Records share one guid, parent and path, so entries put in different generations describe the
// same object. A test that needs a second object overwrites object_guid and path afterwards. The
// name stays unset here, so a name in a find's answer has been worked out from the path.
index_iface_props make(const pending& p) {
  index_iface_props r;
  r.idx_ops = p.op;
  r.object_guid = "O";
  r.version_guid = p.version;
  r.parent_guid = "D";
  r.path = "/d/o";
  r.vtime = p.vtime;
  r.size = p.size;
  r.mtime = p.mtime;
  return r;
}

// One interface object with caches and nothing else, and helpers to fill its generations.
struct lookup_object {
  // Sets up the caches through the peer and never calls init(). EXPECT rather than ASSERT, because
  // a fatal assertion returns from its function with a value, which a constructor cannot do.
  lookup_object() : args_(index_iface_peer::make_args("/nonexistent", "share")) {
    iface_ = std::make_unique<index_iface>(args_);
    peer_ = std::make_unique<index_iface_peer>(*iface_);
    EXPECT_EQ(peer_->set_up_caches(), 0);
  }
  // Inserts a heap copy, and the key passed along points into that copy, not into the caller's p,
  // which may be a temporary. A failed ASSERT here leaves only this helper; the calling test runs
  // on.
  void put(index_iface_peer::cache* c, const index_iface_props& p) {
    auto* copy = new index_iface_props(p);
    ASSERT_EQ(peer_->insert_to_cache(c, copy->object_guid.c_str(), copy), 0);
  }
  // The order matters: the old records go into the current cache first, the swap makes that the
  // old generation, and only then are the cur records added. Anything already put in the current
  // cache is swapped away too, so call this before any direct put(). cur_cache() is asked again
  // for each insert because the swap changes the current generation.
  void put_pending(const std::vector<pending>& cur, const std::vector<pending>& old) {
    for (const pending& p : old) put(peer_->cur_cache(), make(p));
    peer_->swap_generations();
    for (const pending& p : cur) put(peer_->cur_cache(), make(p));
  }
  // An unknown key yields an empty string through operator[], so a misspelled counter name fails
  // the comparison instead of throwing.
  std::string counter(const char* key) {
    std::map<std::string, std::string> c;
    iface_->get_counters(c);
    return c[key];
  }

  // Declaration order matters: the interface is built from args_ and the peer from the interface,
  // and destruction runs in reverse, so the peer goes first and args_ last.
  index_iface::args args_;
  std::unique_ptr<index_iface> iface_;
  std::unique_ptr<index_iface_peer> peer_;
};

// The helpers live in a plain struct instead of the fixture so that table-driven tests can also
// create a fresh object for each row.
class lookup : public ::testing::Test, protected lookup_object {};

struct compose_case {
  const char* name;
  std::vector<pending> cur, old;
  const char* version;  // selector's version, or null for the time window
  // Copied into real_before_time, in the same unit as vtime.
  index_iface_time_t upper;
  int rc;
  // On rows that expect ENOENT, this and the values below are placeholders that are not compared.
  ops op;
  long long size, mtime, vtime;  // of the answer
};

// Runs each row once by guid and once by path, as both lookups must compose the generations alike.
TEST_F(lookup, cache_answers_compose_both_generations) {
  // In the second row the update supplies size 7, its unset mtime (-1) lets the add's 6 through,
  // and kind and vtime (100) stay those of the add. With no add beneath it, an update keeps its
  // own kind and vtime 300, and its gaps remain. A rename becomes an update only when read from
  // the current generation. A delete is a successful answer here (rc 0, kind DEL); the front-ends
  // turn it into ENOENT.
  const std::vector<compose_case> cases = {
      {"pending add answers alone", {{ADD, "V", 100, 5, 6}}, {}, nullptr, 1000, 0, ADD, 5, 6, 100},
      {"update over an add being flushed", {{UPD, "V", 300, 7, -1}}, {{ADD, "V", 100, 5, 6}}, nullptr, 1000, 0, ADD,
       7, 6, 100},
      {"update alone stays partial", {{UPD, "V", 300, 7, -1}}, {}, nullptr, 1000, 0, UPD, 7, -1, 300},
      {"rename reads as an update", {{REN, "V", 300, 7, -1}}, {}, nullptr, 1000, 0, UPD, 7, -1, 300},
      {"rename in the old generation stays a rename", {}, {{REN, "V", 300, 7, -1}}, nullptr, 1000, 0, REN, 7, -1, 300},
      {"delete hides older records", {{DEL, "V", 300, -1, -1}}, {{ADD, "V", 100, 5, 6}}, nullptr, 1000, 0, DEL, -1, -1,
       300},
      {"version ignores the window", {{ADD, "V", 5000, 5, 6}}, {}, "V", 1000, 0, ADD, 5, 6, 5000},
      {"other version is not found", {{ADD, "V", 100, 5, 6}}, {}, "W", 1000, ENOENT, ADD, -1, -1, -1},
      {"upper bound is inclusive", {{ADD, "V", 1000, 5, 6}}, {}, nullptr, 1000, 0, ADD, 5, 6, 1000},
      {"later than the upper bound", {{ADD, "V", 1001, 5, 6}}, {}, nullptr, 1000, ENOENT, ADD, -1, -1, -1},
      {"nothing pending", {}, {}, nullptr, 1000, ENOENT, ADD, -1, -1, -1},
  };
  for (bool by_path : {false, true}) {
    for (const compose_case& c : cases) {
      lookup_object fresh;
      fresh.put_pending(c.cur, c.old);
      index_iface_browse_fields f;
      f.object_guid = by_path ? nullptr : "O";
      f.path = by_path ? "/d/o" : nullptr;
      f.version_guid = c.version;
      // Set even when a version is given: the row with vtime 5000 and bound 1000 is still found,
      // which shows that a version match skips the time check.
      f.real_before_time = c.upper;
      index_iface_props out;
      // A marker that reveals whether a failed lookup writes to the caller's record.
      out.name = "untouched";
      int rc = by_path ? fresh.peer_->find_props_in_cache_by_path(f, out)
                       : fresh.peer_->find_props_in_cache_by_guid(f, out);
      std::string what = std::string(c.name) + (by_path ? " (by path)" : " (by guid)");
      ASSERT_EQ(rc, c.rc) << what;
      if (rc != 0) {
        // Compares the text of the whole record, so a change to another printed field on failure
        // shows up as well as a lost name.
        EXPECT_EQ(props_text(out), props_text([] {
                    index_iface_props u;
                    u.name = "untouched";
                    return u;
                  }()))
            << what;
        continue;
      }
      EXPECT_EQ(out.idx_ops, c.op) << what;
      EXPECT_EQ(out.size, c.size) << what;
      EXPECT_EQ(out.mtime, c.mtime) << what;
      EXPECT_EQ(out.vtime, c.vtime) << what;
    }
  }
}

// before_time counts seconds while vtime counts nanoseconds. The record sits at exactly 5 s: a
// bound of 5 includes it and a bound of 4 gives ENOENT, although real_before_time is 0 both times.
TEST_F(lookup, before_time_replaces_the_real_upper_bound) {
  put_pending({{ADD, "V", index_iface_sec_to_ns(5), 1, -1}}, {});
  index_iface_browse_fields f;
  f.object_guid = "O";
  f.real_before_time = 0;
  f.before_time = 5;
  index_iface_props out;
  EXPECT_EQ(peer_->find_props_in_cache_by_guid(f, out), 0);
  f.before_time = 4;
  EXPECT_EQ(peer_->find_props_in_cache_by_guid(f, out), ENOENT);
}

TEST_F(lookup, invalid_kind_in_the_current_generation_is_an_error) {
  ScopedLogCapture capture(-1);
  index_iface_props odd = make({ADD, "V", 1, -1, -1});
  odd.idx_ops = static_cast<ops>(7);  // within the enumeration's range, outside its kinds
  put(peer_->cur_cache(), odd);
  index_iface_browse_fields f;
  f.object_guid = "O";
  index_iface_props out;
  // The result is 1 rather than ENOENT, which keeps a malformed record distinct from an absent
  // one.
  EXPECT_EQ(peer_->find_props_in_cache_by_guid(f, out), 1);
  EXPECT_TRUE(capture.log().contains("INDEX_IFACE: Error: invalid idx_ops [7]."));
}

TEST_F(lookup, cache_messages_name_the_generation) {
  ScopedLogCapture capture(7);
  // The same update-over-add pair as in the table, so one lookup logs a hit in each generation and
  // then the merged record.
  put_pending({{UPD, "V", 300, 7, -1}}, {{ADD, "V", 100, 5, 6}});
  index_iface_browse_fields f;
  f.path = "/d/o";
  f.real_before_time = 1000;
  index_iface_props out;
  ASSERT_EQ(peer_->find_props_in_cache_by_path(f, out), 0);
  EXPECT_TRUE(capture.log().contains(
      "INDEX_IFACE: searching for path [/d/o], version_guid [null], before_time [0], after_time [0], "
      "real_before_time [1000] in cur_cache and old_cur_cache."));
  // mtime is still -1 here because this line shows the update as stored, before the add's value is
  // merged in.
  EXPECT_TRUE(capture.log().contains("INDEX_IFACE: located record in cur_cache, path [/d/o], idx_ops [2], object_guid [O], "
                                     "version_guid [V], parent_guid [D], mtime [-1], real_before_time [1000], after_time [0], "
                                     "mode [37777777777], size [7], vtime [300], vtime_sec [-1], dtime [-1]."));
  // The tab before after_time is part of the expected text; the cur_cache message has a space in
  // that place.
  EXPECT_TRUE(capture.log().contains("located record in old_cache, path [/d/o], idx_ops [1], object_guid [O], "
                                     "version_guid [V], parent_guid [D], mtime [6], real_before_time [1000],\tafter_time [0]"));
  // The merged record reports kind 1, the add's, although the update was located first.
  EXPECT_TRUE(capture.log().contains("INDEX_IFACE: final record, path [/d/o], idx_ops [1], object_guid [O], "));
}

// ---- front-ends

TEST_F(lookup, finds_answer_pending_adds_and_deletes_from_the_caches) {
  put_pending({{ADD, "V", 100, 5, 6}}, {});
  // The name is the last path component, so "/" must give an empty name while "/x/y/leaf" gives
  // "leaf".
  index_iface_props root = make({ADD, "R", 100, -1, -1});
  root.object_guid = "ROOT";
  root.path = "/";
  put(peer_->cur_cache(), root);
  index_iface_props two = make({ADD, "T", 100, -1, -1});
  two.object_guid = "TWO";
  two.path = "/x/y/leaf";
  put(peer_->cur_cache(), two);
  put(peer_->cur_cache(), [] {
    index_iface_props d = make({DEL, "V", 100, -1, -1});
    d.object_guid = "GONE";
    d.path = "/d/gone";
    return d;
  }());

  struct {
    const char* guid;
    const char* path;
    int rc;
    // Null means that the find fails and the caller's own name must survive.
    const char* name;
  } const cases[] = {{"O", nullptr, 0, "o"},         {nullptr, "/d/o", 0, "o"},          {"ROOT", nullptr, 0, ""},
                     {nullptr, "/x/y/leaf", 0, "leaf"}, {"GONE", nullptr, ENOENT, nullptr}, {nullptr, "/d/gone", ENOENT, nullptr}};
  uint64_t finds = 0;
  for (const auto& c : cases) {
    index_iface_browse_fields f;
    f.object_guid = c.guid;
    f.path = c.path;
    index_iface_props out;
    out.name = "caller's";
    int rc = c.guid ? iface_->find_by_guid(f, out) : iface_->find_by_path(f, out);
    ++finds;
    EXPECT_EQ(rc, c.rc) << (c.guid ? c.guid : c.path);
    EXPECT_EQ(out.name, c.name ? c.name : "caller's") << (c.guid ? c.guid : c.path);
    EXPECT_EQ(iface_->get_query_status_msg(), rc == 0 ? "operational" : "failed");
    // Finds that end in ENOENT count too, so the counter keeps pace with the number of calls.
    EXPECT_EQ(peer_->stats().finds, finds);
  }
}

// A rename leaves its old path known as vacated, so a lookup there ends in ENOENT even though the
// object was pending at that path.
TEST_F(lookup, find_by_path_of_a_renamed_away_path_is_not_found_without_asking) {
  iiface_test::TempDir dir;
  // The fixture sets up caches only, so the journal is opened separately, in a temporary
  // directory, before the rename.
  ASSERT_EQ(peer_->open_journal_at(dir.path() + "/journal"), 0);
  put_pending({{ADD, "V", 100, 5, 6}}, {});  // pending at /d/o, then renamed to /d/p
  index_iface_props moved = make({REN, "V", 100, -1, -1});
  moved.path = "/d/p";
  moved.ctime = 10;
  ASSERT_EQ(iface_->rename_item(moved, "D", "/d/o", false), 0);
  index_iface_browse_fields f;
  f.path = "/d/o";
  index_iface_props out;
  EXPECT_EQ(iface_->find_by_path(f, out), ENOENT);
  EXPECT_EQ(out.object_guid, "");
  // The bound is 10,000,000,000 ns, matching the 10 given as the rename's ctime, and a bound equal
  // to that moment still sees the old path. The add's vtime of 100 lies well inside it.
  f.real_before_time = index_iface_sec_to_ns(10);  // asked as of before the rename: the caches answer
  EXPECT_EQ(iface_->find_by_path(f, out), 0);
  EXPECT_EQ(out.object_guid, "O");
}

// A pending update is only partial, so the find needs the remote answer as well. When that fails,
// nothing of the update may leak out: size stays -1, not the pending 5.
TEST_F(lookup, a_failed_remote_search_fails_the_find_even_with_a_pending_update) {
  ScopedLogCapture quiet(-1);
  put_pending({{UPD, "V", 100, 5, 6}}, {});
  index_iface_browse_fields f;
  f.object_guid = "O";
  index_iface_props out;
  out.name = "caller's";
  EXPECT_NE(iface_->find_by_guid(f, out), 0);
  EXPECT_EQ(out.name, "caller's");
  EXPECT_EQ(out.size, -1);
  EXPECT_EQ(iface_->get_query_status_msg(), "failed");
}

struct front_end_case {
  const char* name;
  std::function<int(index_iface&, std::list<index_iface_props*>&)> call;
  bool succeeds;  // false: any nonzero result
  int rc;         // when not 0, the exact result
  const char* counter;
  uint64_t counted;
  const char* status;  // expected query status afterwards ("" = unchanged from "before")
};

TEST_F(lookup, front_ends_count_and_set_status_as_their_table_says) {
  ScopedLogCapture quiet(-1);
  // The selectors hold raw pointers; these stay valid after the return because the callers pass
  // string literals.
  auto sel = [](const char* guid, const char* path) {
    index_iface_browse_fields f;
    f.object_guid = guid;
    f.path = path;
    return f;
  };
  // The front-ends differ in when they count and set the status. With a missing selector,
  // browse_by_guid returns before counting, while browse_by_path and browse_file_extents have
  // already counted. The finds set "failed" even for a missing selector; the browses leave the
  // status alone then, and browse_by_path also does so when the remote search fails.
  // browse_extents_not_backedup moves no counter at all.
  const std::vector<front_end_case> cases = {
      {"find_by_guid missing", [&](index_iface& i, auto&) { index_iface_props p; return i.find_by_guid(sel("", nullptr), p); },
       false, EINVAL, "index.finds", 1, "failed"},
      {"find_by_path missing", [&](index_iface& i, auto&) { index_iface_props p; return i.find_by_path(sel(nullptr, nullptr), p); },
       false, EINVAL, "index.finds", 1, "failed"},
      {"find_by_guid remote fails", [&](index_iface& i, auto&) { index_iface_props p; return i.find_by_guid(sel("X", nullptr), p); },
       false, 0, "index.finds", 1, "failed"},
      {"browse_by_guid missing", [&](index_iface& i, auto& l) { return i.browse_by_guid(sel(nullptr, nullptr), l); }, false,
       EINVAL, "index.browse_children", 0, ""},
      {"browse_by_guid remote fails", [&](index_iface& i, auto& l) { return i.browse_by_guid(sel("X", nullptr), l); }, false,
       0, "index.browse_children", 1, "failed"},
      {"browse_by_path missing", [&](index_iface& i, auto& l) { return i.browse_by_path(sel(nullptr, ""), l); }, false,
       EINVAL, "index.browse_children", 1, ""},
      {"browse_by_path remote fails", [&](index_iface& i, auto& l) { return i.browse_by_path(sel(nullptr, "/x"), l); }, false,
       0, "index.browse_children", 1, ""},
      {"browse_file_extents missing", [&](index_iface& i, auto& l) { return i.browse_file_extents(sel("", nullptr), l); },
       false, EINVAL, "index.browse_extents", 1, ""},
      {"browse_file_extents remote fails", [&](index_iface& i, auto& l) { return i.browse_file_extents(sel("X", nullptr), l); },
       false, 0, "index.browse_extents", 1, "failed"},
      {"browse_extents_not_backedup remote fails", [&](index_iface& i, auto& l) { return i.browse_extents_not_backedup(l); },
       false, 0, "index.browse_children", 0, "failed"},
  };
  for (const front_end_case& c : cases) {
    // A new object for each row starts its counters at zero, which the exact totals below rely on.
    lookup_object fresh;
    // Starting from "operational" means that a "failed" seen afterwards was set by the call
    // itself.
    fresh.peer_->set_query_msg_success();
    std::list<index_iface_props*> items;
    int rc = c.call(*fresh.iface_, items);
    EXPECT_NE(rc, 0) << c.name;
    if (c.rc != 0) {
      EXPECT_EQ(rc, c.rc) << c.name;
    }
    EXPECT_EQ(fresh.counter(c.counter), std::to_string(c.counted)) << c.name;
    EXPECT_EQ(fresh.iface_->get_query_status_msg(), *c.status ? c.status : "operational") << c.name;
    EXPECT_TRUE(items.empty()) << c.name;
    std::map<std::string, std::string> all;
    fresh.iface_->get_counters(all);
    uint64_t total = 0;
    // Summing the counters catches a call that also moves a counter its row does not name.
    // std::stoull throws on text that does not start with a number, so each counter has to be
    // numeric.
    for (const auto& kv : all) total += std::stoull(kv.second);
    EXPECT_EQ(total, c.counted) << c.name << ": no other counter moves";
  }
}

// The list itself is emptied along with its records, so a second call finds no stale pointers to
// free again and does nothing.
TEST_F(lookup, delete_browse_memory_frees_records_and_drops_nulls) {
  std::list<index_iface_props*> items = {new index_iface_props(), nullptr, new index_iface_props(), nullptr};
  iface_->delete_browse_memory(items);
  EXPECT_TRUE(items.empty());
  iface_->delete_browse_memory(items);
  EXPECT_TRUE(items.empty());
}

// Stopping must be harmless when nothing is running, and the count stays zero on both sides of it.
TEST_F(lookup, no_asynchronous_browses_exist) {
  EXPECT_EQ(iface_->get_num_async_browses(), 0u);
  iface_->stop_async_browses();
  EXPECT_EQ(iface_->get_num_async_browses(), 0u);
}

}  // namespace
