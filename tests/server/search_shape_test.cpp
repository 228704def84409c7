// A search statement is built once per query shape and reused for every query of that shape: the
// shape must tell apart every two queries whose statements differ, and the values bound must be the
// query's own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store_sql.h"

namespace iiface_server {
namespace {

// Records what bind_all binds, in order.
struct Recorder {
  std::vector<std::string> bound;
  void bind(int64_t v) { bound.push_back("n" + std::to_string(v)); }
  void bind(const std::string& v) { bound.push_back("t" + v); }
};

std::vector<std::string> bound(const BuiltQuery& b, const StoreQuery& q) {
  Recorder r;
  b.bind_all(q, r);
  return r.bound;
}

StoreQuery base() {
  StoreQuery q;
  q.subclient = 7;
  q.content_id = "O1";
  return q;
}

// Each case changes the base query: in its statement, or only in values (same_as names the case
// whose statement it shares).
struct Case {
  const char* name;
  const char* same_as;
  std::function<void(StoreQuery&)> change;
};

const std::vector<Case>& cases() {
  using S = StoreQuery;
  static const std::vector<Case> all = {
      {"base", nullptr, [](S&) {}},
      {"other content id", "base", [](S& q) { q.content_id = "O2"; }},
      {"other subclient", "base", [](S& q) { q.subclient = 8; }},
      {"other page", "base", [](S& q) { q.rows = 3, q.start = 6; }},
      {"data types", nullptr, [](S& q) { q.data_types = {{3, 4}}; }},
      {"other data types", "data types", [](S& q) { q.data_types = {{1, 2}}; }},
      {"more data types", nullptr, [](S& q) { q.data_types = {{3, 4, 5}}; }},
      {"states", nullptr, [](S& q) { q.cistates = {{3, 4}}; }},
      {"no content id", nullptr, [](S& q) { q.content_id.reset(); }},
      {"extents", nullptr, [](S& q) { q.extents = true; }},
      {"exact path", nullptr, [](S& q) { q.exact_path = "/5/a"; }},
      {"exact path, any case", nullptr, [](S& q) { q.exact_path = "/5/a", q.case_insensitive = true; }},
      {"parent", nullptr, [](S& q) { q.parent_guid = "P"; }},
      {"parent of extents", nullptr, [](S& q) { q.parent_guid = "P", q.extents = true; }},
      {"browse path", nullptr, [](S& q) { q.browse_path = "/5"; }},
      {"not backed up", nullptr, [](S& q) { q.not_backed_up = true; }},
      {"one window", nullptr, [](S& q) { q.vtime_sec_ranges = {{1, 9}}; }},
      {"other window", "one window", [](S& q) { q.vtime_sec_ranges = {{2, 8}}; }},
      {"two windows", nullptr, [](S& q) { q.vtime_sec_ranges = {{1, 9}, {3, 5}}; }},
      {"none visible", nullptr, [](S& q) { q.none_visible = true; }},
      {"all versions", nullptr, [](S& q) { q.all_versions = true; }},
      {"by version time", nullptr, [](S& q) { q.sort = S::Sort::kVersionTime; }},
      {"by name", nullptr, [](S& q) { q.sort = S::Sort::kName; }},
      {"descending", nullptr, [](S& q) { q.sort_desc = true; }},
      {"grouped by path", nullptr, [](S& q) { q.group = S::Group::kPath; }},
      {"grouped by path, any case", nullptr, [](S& q) { q.group = S::Group::kPath, q.case_insensitive = true; }},
      {"grouped by extent", nullptr, [](S& q) { q.group = S::Group::kExtentNumber; }},
      {"grouped, other limit", "grouped by extent", [](S& q) { q.group = S::Group::kExtentNumber, q.group_limit = 4; }},
  };
  return all;
}

StoreQuery query_of(const Case& c) {
  StoreQuery q = base();
  c.change(q);
  return q;
}

// The name of the case whose statement the case's query has.
std::string statement_of(const Case& c) { return c.same_as ? c.same_as : c.name; }

TEST(SearchShape, TellsApartEveryTwoStatementsAndBindsTheQuerysOwnValues) {
  for (SqlDialect dialect : {SqlDialect::kSqlite, SqlDialect::kPostgres}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.name);
      const StoreQuery q = query_of(c);
      const BuiltQuery built = build_search(q, dialect);
      for (const Case& other : cases()) {
        const StoreQuery o = query_of(other);
        const BuiltQuery other_built = build_search(o, dialect);
        // The table holds a statement of its own for each thing that a statement depends on.
        EXPECT_EQ(statement_of(c) == statement_of(other), built.sql == other_built.sql) << other.name;
        if (search_shape(o) != search_shape(q)) continue;
        // The statement of another query of the same shape binds this query's values as its own does.
        EXPECT_EQ(built.sql, other_built.sql) << other.name;
        EXPECT_EQ(bound(built, q), bound(other_built, q)) << other.name;
      }
    }
  }
}

TEST(SearchShape, BindsTheWindowOfAGroupFirstAndAnUnlimitedPageAsEachEngineTakesIt) {
  StoreQuery q = base();
  q.vtime_sec_ranges = {{1, 9}, {3, 5}};
  q.group = StoreQuery::Group::kExtentNumber;
  q.group_limit = 2;
  q.rows = -1;
  // The end of the window (the earliest high bound) and the windows of the newer-version test in
  // the group's order; the subclient, the GUID, the windows of the filter and of the newer-version
  // test in the filter; the group's limit.
  const std::vector<std::string> expected = {"n5", "n1", "n9", "n3", "n5", "n7", "tO1", "n1", "n9", "n3",
                                             "n5", "n1", "n9", "n3", "n5", "n2"};
  for (SqlDialect dialect : {SqlDialect::kSqlite, SqlDialect::kPostgres}) {
    std::vector<std::string> want = expected;
    want.push_back(dialect == SqlDialect::kSqlite ? "n-1" : "n" + std::to_string(INT64_MAX));
    want.push_back("n0");
    EXPECT_EQ(want, bound(build_search(q, dialect), q));
  }
}

TEST(SearchShape, KeysTheWholeResultOfEveryQueryApartButNotItsPage) {
  std::vector<std::pair<std::string, const char*>> keys;
  for (const Case& c : cases()) {
    const StoreQuery q = query_of(c);
    StoreQuery other_page = q;
    other_page.rows = 99, other_page.start = 42;
    EXPECT_EQ(whole_key(q), whole_key(other_page)) << c.name;
    if (std::string(c.name) != "other page") keys.emplace_back(whole_key(q), c.name);
  }
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = 0; j < i; ++j) EXPECT_NE(keys[i].first, keys[j].first) << keys[i].second << " / " << keys[j].second;
}

}  // namespace
}  // namespace iiface_server
