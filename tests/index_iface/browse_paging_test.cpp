// Browse paging against index servers that do and do not honour start, served over loopback HTTP:
// a browse reads every page of a server that pages, and fails with 5, its list freed, at the first
// page that repeats an earlier one, instead of asking for pages for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "canned_http_server.h"
#include "curl_pool.h"
#include "iface_peer.h"
#include "index_iface_rksearch.h"
#include "log_capture.h"
#include "ref_server.h"

using namespace iiface_test;
using namespace rkmsg;
using namespace Tz8ContentIndexing;

namespace {

// A row of a directory below the sync folder "/5"; deleted rows are hidden from a browse.
GResultItem row(const std::string& guid, bool deleted = false) {
  GResultItem item;
  set_str(item, msgf::kItemFullPath, "/5/d/" + guid);
  set_str(item, msgf::kItemName, guid);
  set_str(item, msgf::kItemObjectGuid, guid);
  set_str(item, msgf::kItemVersionGuid, guid + "-v");
  set_str(item, msgf::kItemParentGuid, "P");
  auto* attrs = reach<FileAttributes>(item, msgf::kItemFileAttributes, true);
  set_int(*attrs, msgf::kAttrMode, 0100644);
  set_int(*attrs, msgf::kAttrVersionTime, 1700000000000000000LL);
  if (deleted) set_int(*attrs, msgf::kAttrDeletionTime, 1600000000);
  return item;
}

// Rows named prefix<first> .. prefix<first + n - 1>.
std::vector<GResultItem> rows(const std::string& prefix, int first, int n) {
  std::vector<GResultItem> out;
  for (int i = first; i < first + n; ++i) out.push_back(row(prefix + std::to_string(i)));
  return out;
}

std::string response_text(const std::vector<GResultItem>& items) {
  RKSearchResp resp;
  auto* results = reach<ResultSet>(resp, msgf::kSearchRespResults, true);
  *list_of<GResultItem>(*results, msgf::kResultSetItems, true) = items;
  std::string xml;
  resp.serialize(xml, false);
  return xml;
}

// The start a search request asks for; -1 when the request cannot be read.
long long start_of(const std::string& request) {
  RKSearchReq req;
  if (req.unserialize(request) != 0) return -1;
  auto* info = reach<SearchProcessingInfo>(req, msgf::kSearchReqProcessingInfo, false);
  return info ? get_int(*info, msgf::kProcessingInfoStart) : -1;
}

const char kRepeatMessage[] = "INDEX_IFACE: Error: the page at start [";

class BrowsePaging : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, peer_.set_up_local(dir_.path() + "/journal"));
    peer_.curl_cache() = new CurlWrapperCache(4);
    peer_.search_url() = server_.base_url() + "RKWebService.svc/doWebSearch";
    peer_.sync_folder() = "/5";
  }
  // Answers the page asked for from pages (by start); a start not among them gets an empty page.
  void serve_by_start(const std::map<long long, std::string>& pages) {
    server_.set_responder([pages, empty = response_text({})](const std::string&, const std::string& body) {
      auto it = pages.find(start_of(body));
      return canned_reply(it == pages.end() ? empty : it->second);
    });
  }
  // Answers the requests in turn with texts, cycling, whatever start they ask for.
  void serve_in_turn(const std::vector<std::string>& texts) {
    auto turn = std::make_shared<std::atomic<size_t>>(0);
    server_.set_responder([texts, turn](const std::string&, const std::string&) {
      return canned_reply(texts[(*turn)++ % texts.size()]);
    });
  }
  // A browse by GUID of directory P; the list starts with a record of the caller's own.
  int browse(std::list<index_iface_props*>& items) {
    items.push_back(new index_iface_props());
    index_iface_browse_fields sel;
    sel.object_guid = "P";
    return iface_.browse_by_guid(sel, items);
  }
  CapturedLog& log() { return capture_.log(); }

  ScopedLogCapture capture_{-1};
  // The server outlives the interface object, whose pool closes its keep-alive connections first.
  CannedHttpServer server_{[](const std::string&, const std::string&) { return canned_reply(""); }};
  TempDir dir_;
  std::string root_ = dir_.path() + "/root";
  index_iface::args args_ = index_iface_peer::make_args(root_.c_str(), "share");
  index_iface iface_{args_};
  index_iface_peer peer_{iface_};
};

TEST_F(BrowsePaging, a_server_that_pages_is_read_to_its_end) {
  const std::vector<GResultItem> all = rows("I", 0, 1999);
  serve_by_start({{0, response_text({all.begin(), all.begin() + 1000})},
                  {1000, response_text({all.begin() + 1000, all.end()})}});
  std::list<index_iface_props*> items;
  ASSERT_EQ(0, browse(items));
  EXPECT_EQ(1u + 1999u, items.size()) << "the caller's record and every row";
  std::set<std::string> guids;
  for (index_iface_props* p : items) guids.insert(p->object_guid);
  EXPECT_EQ(1u + 1999u, guids.size()) << "the caller's record has an empty GUID, each row its own";
  EXPECT_EQ(2, server_.requests());
  EXPECT_EQ(0, log().count(kRepeatMessage));
  iface_.delete_browse_memory(items);
}

TEST_F(BrowsePaging, a_server_that_ignores_start_fails_every_browse_kind_at_the_second_page) {
  std::vector<GResultItem> page = rows("I", 0, page_size);
  page.front() = row("I0", /*deleted=*/true);  // hidden rows identify a page as well
  serve_in_turn({response_text(page)});
  index_iface_browse_fields sel;
  sel.object_guid = "P";
  sel.path = "/d";
  struct kind_case {
    const char* label;
    std::function<int(std::list<index_iface_props*>&)> run;
  } kinds[] = {
      {"by GUID", [&](std::list<index_iface_props*>& l) { return iface_.browse_by_guid(sel, l); }},
      {"by path", [&](std::list<index_iface_props*>& l) { return iface_.browse_by_path(sel, l); }},
      {"file extents", [&](std::list<index_iface_props*>& l) { return iface_.browse_file_extents(sel, l); }},
      {"extents not backed up",
       [&](std::list<index_iface_props*>& l) { return iface_.browse_extents_not_backedup(l); }},
  };
  for (const kind_case& k : kinds) {
    SCOPED_TRACE(k.label);
    log().clear();
    const int before = server_.requests();
    std::list<index_iface_props*> items = {new index_iface_props()};
    EXPECT_EQ(EIO, k.run(items));
    EXPECT_TRUE(items.empty()) << "the list is freed, the caller's record included";
    EXPECT_EQ(2, server_.requests() - before) << "the repeated page is the last one asked for";
    const CapturedLog::line line = log().find(kRepeatMessage);
    EXPECT_EQ(-1, line.level);
    EXPECT_NE(std::string::npos,
              line.text.find("the page at start [1000] repeats the first item of the page at start [0], "
                             "objectGuid [I0] versionGuid [I0-v]"))
        << line.text;
  }
}

TEST_F(BrowsePaging, pages_that_come_back_in_a_cycle_fail_the_browse) {
  serve_in_turn({response_text(rows("A", 0, page_size)), response_text(rows("B", 0, page_size))});
  std::list<index_iface_props*> items;
  EXPECT_EQ(EIO, browse(items));
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(3, server_.requests());
  EXPECT_TRUE(log().contains("the page at start [2000] repeats the first item of the page at start [0]"));
}

TEST_F(BrowsePaging, a_full_page_that_ends_like_an_earlier_one_fails_the_browse) {
  std::vector<GResultItem> second = rows("I", 0, page_size);
  second.front() = row("NEW");
  serve_by_start({{0, response_text(rows("I", 0, page_size))}, {1000, response_text(second)}});
  std::list<index_iface_props*> items;
  EXPECT_EQ(EIO, browse(items));
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(2, server_.requests());
  EXPECT_TRUE(log().contains("the page at start [1000] repeats the last item of the page at start [0], "
                             "objectGuid [I999] versionGuid [I999-v]"));
}

TEST_F(BrowsePaging, a_short_page_that_begins_like_an_earlier_one_fails_the_browse) {
  serve_by_start({{0, response_text(rows("I", 0, page_size))}, {1000, response_text(rows("I", 0, 10))}});
  std::list<index_iface_props*> items;
  EXPECT_EQ(EIO, browse(items));
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(log().contains("the page at start [1000] repeats the first item of the page at start [0]"));
}

TEST_F(BrowsePaging, rows_moved_by_a_change_between_pages_do_not_fail_the_browse) {
  // A row inserted ahead between two requests moves every later row one place on, so the row that
  // ended a page begins the next: it comes twice, and the browse still succeeds.
  struct shift_case {
    const char* label;
    int rows;  // in the directory before the insertion
    size_t records;
  } cases[] = {
      {"the next page is full", 2000, 1 + 1000 + 1000 + 1},
      {"the next page holds the moved row alone: a short page ending like the full one", 1000, 1 + 1000 + 1},
  };
  for (const shift_case& c : cases) {
    SCOPED_TRACE(c.label);
    log().clear();
    const std::vector<GResultItem> before = rows("I", 0, c.rows);
    std::vector<GResultItem> after = before;
    after.insert(after.begin(), row("NEW"));
    std::map<long long, std::string> pages = {{0, response_text({before.begin(), before.begin() + 1000})}};
    for (size_t start = 1000; start < after.size(); start += 1000)
      pages[static_cast<long long>(start)] =
          response_text({after.begin() + start, after.begin() + std::min(after.size(), start + 1000)});
    serve_by_start(pages);
    std::list<index_iface_props*> items;
    ASSERT_EQ(0, browse(items));
    EXPECT_EQ(c.records, items.size());
    EXPECT_EQ(0, log().count(kRepeatMessage));
    iface_.delete_browse_memory(items);
  }
}

}  // namespace
