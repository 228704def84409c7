// Web search over HTTP: a small tree with versions, a deletion, a symbolic link and extents, asked
// through every filter and option the library uses.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "pg_cluster.h"
#include "server_fixture.h"

namespace server_test {
namespace {

using iiface_test::cloud_share;
using iiface_test::ShareConfig;

// The tree of every test, in subclient 12 below /5, times in seconds:
//   docs/          od  vd   100
//   docs/a.txt     oa  va1  110, va2 120 (two versions), extents 0 (ve0a 111, ve0b 121) and 1 (ve1 112)
//   docs/b.txt     ob  vb   115, deleted at 130
//   docs/sub/      os  vs   105
//   docs/sub/c.txt oc  vc   106
//   Top.TXT        ot  vt   101
//   link           ol  vl   102, symbolic link with target, xattr and a custom property
std::string tree(const std::string& root) {
  // Builds the ADD line of one extent version. The time goes in twice, as VTIM in kSec units and
  // as VTMS in plain seconds, from the one argument t, so the two cannot disagree.
  auto extent = [](const char* version, long long t, int number) {
    Line l("ADD");
    // An extent names the file oa as both BAP and EPG. That is why the cases below reach extents
    // through PARENT_GUID oa, the key that finds the children of a directory when it is given a
    // directory's GUID.
    l.tag("VTIM", t * kSec).tag("VTMS", t).tag("VGID", version).tag("BAP", "oa").tag("EPG", "oa");
    return l.tag("OTYP", 1).tag("FS", 4096).tag("DTIM", 0).tag("IEXT", 1).tag("EXTN", number).tag("LFN", "a.txt").str();
  };
  // The mode 0120777 is octal: file type 012 is a symbolic link, with permissions 777.
  Line link = add_item("vl", "ol", root, "link", 102, 0120777);
  // CPRP holds name and value joined by a colon. The answer splits them: this one comes back as
  // the extra field custom_color, or cust_color for the cloud share, with the value red.
  link.tag("LNKT", "/target").tag("XATTR", "user.k=v").tag("CPRP", "custom_color:red");
  // Parents come before their children and the DEL line comes after the ADD of vb, which it names.
  // The order in which versions are added here is also the order that the cases without a sort
  // option expect, so moving a line can change their answers. EXSZ and EXTP are set on va2 alone
  // and are read back as its extent size and extent flag.
  return add_dir("vd", "od", root, "docs", 100).str() + add_item("va1", "oa", "od", "a.txt", 110).str() +
         add_item("va2", "oa", "od", "a.txt", 120).tag("EXSZ", 65536).tag("EXTP", 1).str() +
         add_item("vb", "ob", "od", "b.txt", 115).str() + add_dir("vs", "os", "od", "sub", 105).str() +
         add_item("vc", "oc", "os", "c.txt", 106).str() + add_item("vt", "ot", root, "Top.TXT", 101).str() +
         link.str() + extent("ve0a", 111, 0) + extent("ve0b", 121, 0) + extent("ve1", 112, 1) +
         Line("DEL").tag("ADDV", "1").tag("VGID", "vb").tag("BAP", "ob").tag("EPG", "od").tag("DTIM", 130).str();
}

// Loads the same tree into two shares, each below its own root, so that the GUIDs oa, va2 and so
// on exist in both. A search therefore has to be told apart by its share settings and not by GUID.
// The tests write through apply(), where 3 is the status of an accepted file, and read through
// search().
class SearchTest : public ServerTest {
 protected:
  SearchTest() : ServerTest({ShareConfig{}, cloud_share()}) {}
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test searches a tree that was
    // only partly loaded.
    for (const ShareConfig& s : shares_)
      ASSERT_EQ(3, apply(tree(iiface_server::Store::root_guid(s.subclient_id)), s.subclient_id));
  }

 public:
  // find and browse have to be public: the request lambdas call them through a SearchTest
  // reference from inside a class derived from it, where protected members would not be
  // accessible.
  Search find(const ShareConfig& s = ShareConfig{}) { return Search(s, true, 1); }
  Search browse(const ShareConfig& s = ShareConfig{}) { return Search(s); }
};

// One row of the table test. The request is a function and not a finished Search, so that it is
// built from the running fixture when its row is reached.
struct Case {
  const char* name;
  std::function<Search(SearchTest&)> request;
  std::vector<std::string> expected;  // version GUIDs in answer order
};

// Walks a table of requests against the unchanged tree, so rows do not depend on each other and
// new ones can go anywhere.
TEST_F(SearchTest, FiltersAndOptionsSelectTheExpectedVersions) {
  // Rows without a sort option expect the order of the lines in tree(): /5 gives vd, vt, vl, which
  // is not the order of the names docs, Top.TXT, link. Paging counts in that order too, so of va2,
  // vb, vs one row from start 1 is vb, and start 3 is past the end. The deleted b.txt is still
  // listed, as vb, when no time is given.
  const std::vector<Case> cases = {
      {"content id: newest version", [](SearchTest& t) { return t.find().key("CONTENTID", "oa"); }, {"va2"}},
      {"content id as of a time",
       [](SearchTest& t) {
         // The window ends at 115, between va1 at 110 and va2 at 120. Asking for all versions can
         // therefore give only va1, whatever the sort.
         return t.find().key("CONTENTID", "oa").window(0, 115).option("ENABLE_ALL_VERSIONS", "true")
             .option("SORTFIELD", "VERSION_TIME").option("SORT_STYLE", "desc");
       },
       {"va1"}},
      {"content id before it existed", [](SearchTest& t) { return t.find().key("CONTENTID", "oa").window(0, 109); }, {}},
      {"time window after a version: newest within", [](SearchTest& t) { return t.find().key("CONTENTID", "oa").window(111, 200); }, {"va2"}},
      {"exact path", [](SearchTest& t) { return t.find().key("EXACT_PATH", "/5/docs/a.txt"); }, {"va2"}},
      {"exact path of the root", [](SearchTest& t) { return t.find().key("EXACT_PATH", "/5"); }, {"root-version-12"}},
      {"exact path, other case", [](SearchTest& t) { return t.find().key("EXACT_PATH", "/5/top.txt"); }, {}},
      {"exact path, case insensitive",
       [](SearchTest& t) { return t.find().key("EXACT_PATH", "/5/top.txt").option("CASE_INSENSITIVE", "true"); }, {"vt"}},
      {"SQL in a path is text", [](SearchTest& t) { return t.find().key("EXACT_PATH", "/5/x' OR '1'='1"); }, {}},
      {"a path of 1 MiB", [](SearchTest& t) { return t.find().key("EXACT_PATH", "/5/" + std::string(1 << 20, 'a')); }, {}},
      {"browse path", [](SearchTest& t) { return t.browse().key("BROWSE_PATH", "/5/docs"); }, {"va2", "vb", "vs"}},
      {"browse path of the root", [](SearchTest& t) { return t.browse().key("BROWSE_PATH", "/5"); }, {"vd", "vt", "vl"}},
      {"browse by parent guid", [](SearchTest& t) { return t.browse().key("PARENT_GUID", "od"); }, {"va2", "vb", "vs"}},
      {"browse as of a time, grouped by path, ascending",
       [](SearchTest& t) {
         // At 125 both versions of a.txt exist. Grouping by path with a limit of 1 and groups
         // sorted newest first keeps va2 and drops va1. The survivors are then sorted by time: vs
         // 105, vb 115, va2 120. The deletion of b.txt at 130 has not happened yet.
         return t.browse().key("PARENT_GUID", "od").window(0, 125).option("ENABLE_ALL_VERSIONS", "true")
             .option("GROUP_RESULTS_BY", "rkurl_12").option("SORT_GROUPS_BY", "VERSION_TIME")
             .option("SORT_ORDER_GROUPS_BY", "desc").option("GROUP_LIMIT", "1")
             .option("SORTFIELD", "VERSION_TIME").option("SORT_STYLE", "Ascending");
       },
       {"vs", "vb", "va2"}},
      {"browse earlier: versions of that time",
       [](SearchTest& t) {
         // With the window ending at 112, vb (115) and va2 (120) are too late, which leaves vs at
         // 105 and va1 at 110. The newest version of a path is chosen among those inside the
         // window, so va1 is not hidden by va2.
         return t.browse().key("BROWSE_PATH", "/5/docs").window(0, 112).option("ENABLE_ALL_VERSIONS", "true")
             .option("GROUP_RESULTS_BY", "rkurl_12").option("GROUP_LIMIT", "1")
             .option("SORTFIELD", "VERSION_TIME").option("SORT_STYLE", "Ascending");
       },
       {"vs", "va1"}},
      {"all versions without grouping",
       [](SearchTest& t) {
         // Without GROUP_RESULTS_BY nothing reduces a path to one version, so both versions of
         // a.txt come back, 120 before 110.
         return t.browse().key("CONTENTID", "oa").option("ENABLE_ALL_VERSIONS", "true").option("SORTFIELD", "VERSION_TIME")
             .option("SORT_STYLE", "desc");
       },
       {"va2", "va1"}},
      {"file extents, newest per number",
       [](SearchTest& t) {
         // Extent 0 has versions at 111 and 121, extent 1 has one at 112. One row per number,
         // newest first within the group, leaves ve0b and ve1, which are then ordered by extent
         // number and not by time.
         return t.browse().key("PARENT_GUID", "oa").option("ENABLE_EXTENT_SEARCH", "true")
             .option("GROUP_RESULTS_BY", "EXTENT_NUMBER").option("SORT_GROUPS_BY", "VERSION_TIME")
             .option("SORT_ORDER_GROUPS_BY", "desc").option("GROUP_LIMIT", "1")
             .option("SORTFIELD", "EXTENT_NUMBER").option("SORT_STYLE", "Ascending");
       },
       {"ve0b", "ve1"}},
      {"extents not backed up",
       [](SearchTest& t) { return t.browse().filter("AFILEID", 4, {"*"}).option("ENABLE_EXTENT_SEARCH", "true"); },
       {"ve0b", "ve1"}},
      {"no extents without extent search", [](SearchTest& t) { return t.browse().key("PARENT_GUID", "oa"); }, {}},
      {"invisible", [](SearchTest& t) { return Search(ShareConfig{}, false).key("CONTENTID", "oa").filter("IS_VISIBLE", 2, {"false"}); }, {}},
      {"directories only",
       [](SearchTest& t) { return Search(ShareConfig{}, false).key("BROWSE_PATH", "/5").filter("DATA_TYPE", 0, {"4"}); }, {"vd"}},
      {"state not accepted",
       [](SearchTest& t) { return Search(ShareConfig{}, false).key("CONTENTID", "oa").filter("CISTATE", 0, {"99"}); }, {}},
      {"one of several data types",
       [](SearchTest& t) { return Search(ShareConfig{}, false).key("BROWSE_PATH", "/5").filter("DATA_TYPE", 0, {"9", "4", "7"}); },
       {"vd"}},
      {"one of several states",
       [](SearchTest& t) { return Search(ShareConfig{}, false).key("CONTENTID", "oa").filter("CISTATE", 0, {"99", "98", "1"}); },
       {"va2"}},
      {"paging: start past the end", [](SearchTest& t) { return t.browse().key("BROWSE_PATH", "/5/docs").start(3); }, {}},
      {"paging: rows and start", [](SearchTest& t) { return t.browse().key("BROWSE_PATH", "/5/docs").rows(1).start(1); }, {"vb"}},
  };
  for (const Case& c : cases) {
    // Puts the row's name into each failure message, since all rows share the checks below.
    SCOPED_TRACE(c.name);
    Search s = c.request(*this);
    Answer a = search(s);
    // Checked apart from the versions, because a refused request also has no results and would
    // otherwise pass for a row that expects an empty list.
    EXPECT_TRUE(a.errors.empty()) << (a.errors.empty() ? "" : a.errors[0].second);
    // Compares the vectors as they are, so a right set of versions in the wrong order fails.
    EXPECT_EQ(c.expected, versions(a));
  }
}

// Three items held docs/x.txt: vx1 from 135, then its new version vx2 from 140 until its deletion at
// 150, and vy (older) after it. A browse as of a time keeps, per path, the item that is live then:
// neither the deleted version nor the one its own new version replaced hides it.
TEST_F(SearchTest, GroupedBrowseKeepsTheLiveItemOfAPathOverADeletedOne) {
  // All of these go into docs (od), so they share the path docs/x.txt while belonging to two
  // objects, oy and ox. The DEL ends ox at 150.
  const std::string lines = add_item("vy", "oy", "od", "x.txt", 103).str() + add_item("vx1", "ox", "od", "x.txt", 135).str() +
                            add_item("vx", "ox", "od", "x.txt", 140).str() +
                            Line("DEL").tag("ADDV", "1").tag("VGID", "vx").tag("BAP", "ox").tag("EPG", "od")
                                .tag("DTIM", 150).str();
  ASSERT_EQ(3, apply(lines, 12));
  // Only the end of the window changes between the calls, the start stays 0. Each call asks for
  // one version per path, listed from oldest to newest.
  auto as_of = [this](long long t) {
    return versions(search(browse().key("PARENT_GUID", "od").window(0, t).option("ENABLE_ALL_VERSIONS", "true")
                               .option("GROUP_RESULTS_BY", "rkurl_12").option("GROUP_LIMIT", "1")
                               .option("SORTFIELD", "VERSION_TIME").option("SORT_STYLE", "Ascending")));
  };
  // At 160 ox is deleted, so the older vy at 103 stands for x.txt and comes first. b.txt was
  // deleted at 130 and is still listed as vb, since no live item holds its path.
  EXPECT_EQ((std::vector<std::string>{"vy", "vs", "vb", "va2"}), as_of(160));
  // At 145 the deletion at 150 lies ahead, so the version from 140 holds the path. It is newer
  // than va2 at 120 and comes last.
  EXPECT_EQ((std::vector<std::string>{"vs", "vb", "va2", "vx"}), as_of(145));
  // At 137 the version from 140 does not exist yet, so vx1 from 135 stands for the path.
  EXPECT_EQ((std::vector<std::string>{"vs", "vb", "va2", "vx1"}), as_of(137));
}

// Each block looks up one kind of item by key, asserts that exactly one came back before indexing
// it, and then compares fields with what tree() wrote.
TEST_F(SearchTest, ResultFieldsCarryPathsTimesOwnersAndExtraFields) {
  Answer a = search(find().key("CONTENTID", "oa"));
  ASSERT_EQ(1u, a.items.size());
  const Found& f = a.items[0];
  EXPECT_EQ("/5/docs/a.txt", f.full_path);
  EXPECT_EQ("a.txt", f.name);
  EXPECT_EQ("oa", f.object_guid);
  EXPECT_EQ("od", f.parent_guid);
  EXPECT_EQ(42, f.size);
  EXPECT_EQ(0100644, f.mode);
  EXPECT_EQ("1000", f.uid);
  EXPECT_EQ("100", f.gid);
  // The version time is in kSec units while mtime and dtime are plain seconds, so the same moment
  // reads 120 * kSec here and 120 on the next line.
  EXPECT_EQ(120 * kSec, f.vtime);
  EXPECT_EQ(120, f.mtime);
  // Zero stands for not deleted.
  EXPECT_EQ(0, f.dtime);
  EXPECT_EQ(1, f.extent_present);
  EXPECT_EQ("65536", f.extra.at("EXTENT_SIZE"));

  // tree() does not add the root itself, only items below its GUID. Its name is the last part of
  // its path, so /5 is named 5.
  Answer root = search(find().key("EXACT_PATH", "/5"));
  ASSERT_EQ(1u, root.items.size());
  EXPECT_EQ("5", root.items[0].name);
  EXPECT_EQ(iiface_server::Store::root_guid(12), root.items[0].object_guid);

  // A deleted item is still found by its GUID. Its deletion time is given twice, as the number
  // dtime and as the text of an extra field.
  Answer deleted = search(find().key("CONTENTID", "ob"));
  ASSERT_EQ(1u, deleted.items.size());
  EXPECT_EQ(130, deleted.items[0].dtime);
  EXPECT_EQ("130", deleted.items[0].extra.at("DELETED_TIME"));

  Answer link = search(find().key("CONTENTID", "ol"));
  ASSERT_EQ(1u, link.items.size());
  EXPECT_EQ("/target", link.items[0].extra.at("LINK_TARGET"));
  EXPECT_EQ("red", link.items[0].extra.at("custom_color"));
  EXPECT_EQ("user.k=v", link.items[0].xattr);

  // The tree has three extent versions but two are expected: without ENABLE_ALL_VERSIONS only the
  // newest of each extent number is returned, so ve0a is left out.
  Answer extents = search(browse().key("PARENT_GUID", "oa").option("ENABLE_EXTENT_SEARCH", "true")
                              .option("SORTFIELD", "EXTENT_NUMBER"));
  ASSERT_EQ(2u, extents.items.size());
  EXPECT_EQ(0, extents.items[0].extent_number);
  EXPECT_EQ(1, extents.items[1].extent_number);
}

// The same two items as in the test before, asked of the cloud share, whose paths start at /6.
// Only the form of the answer differs between the kinds of share.
TEST_F(SearchTest, SolrCloudNamesCustomPropertiesCustAndSendsNoDeletedTime) {
  Answer link = search(find(cloud_share()).key("CONTENTID", "ol"));
  ASSERT_EQ(1u, link.items.size());
  EXPECT_EQ("/6/link", link.items[0].full_path);
  EXPECT_EQ("red", link.items[0].extra.at("cust_color"));
  // The old name must be absent, not merely accompanied by the new one.
  EXPECT_EQ(0u, link.items[0].extra.count("custom_color"));
  Answer deleted = search(find(cloud_share()).key("CONTENTID", "ob"));
  ASSERT_EQ(1u, deleted.items.size());
  // The deletion itself is still reported. Only the extra field is missing for this kind of share.
  EXPECT_EQ(130, deleted.items[0].dtime);
  EXPECT_EQ(0u, deleted.items[0].extra.count("DELETED_TIME"));
}

TEST_F(SearchTest, ArchivedExtentsAreNoLongerNotBackedUp) {
  // Sets the archive file directly in the store, without a request. AFILEID with "*" then selects
  // the extents that have none: of ve0b and ve1 only ve0b is left.
  ASSERT_TRUE(server().store().set_archive_file(12, "ve1", 77));
  Answer a = search(browse().filter("AFILEID", 4, {"*"}).option("ENABLE_EXTENT_SEARCH", "true"));
  EXPECT_EQ(std::vector<std::string>{"ve0b"}, versions(a));
}

TEST_F(SearchTest, DirectoryRenameMovesEverythingBelowIt) {
  std::string root = iiface_server::Store::root_guid(12);
  // The order of the two lines matters. The first puts docs below sub while sub is still below
  // docs, so for a moment each is the other's ancestor; the second hangs sub from the root and
  // ends that. The store has to get through this state within one file. The first line has no LFN,
  // so docs keeps its name.
  ASSERT_EQ(3, apply(Line("UPD").tag("ADDV", "1").tag("VGID", "vd").tag("BAP", "od").tag("EPG", "os").str() +
                     Line("UPD").tag("ADDV", "1").tag("VGID", "vs").tag("BAP", "os").tag("EPG", root).tag("LFN", "moved").str()));
  // docs moved into sub, sub moved to the root as "moved": /5/moved/docs/a.txt, /5/moved/c.txt.
  EXPECT_EQ(std::vector<std::string>{"va2"}, versions(search(find().key("EXACT_PATH", "/5/moved/docs/a.txt"))));
  // Neither c.txt nor a.txt has a line of its own in the update. Their paths change only because a
  // directory above them moved.
  EXPECT_EQ(std::vector<std::string>{"vc"}, versions(search(find().key("EXACT_PATH", "/5/moved/c.txt"))));
  EXPECT_TRUE(search(find().key("EXACT_PATH", "/5/docs/a.txt")).items.empty());
  Answer moved = search(browse().key("BROWSE_PATH", "/5/moved"));
  std::vector<std::string> got = versions(moved);
  // Sorted because this check is about which children are there, not about their order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<std::string>{"vc", "vd"}), got);
}

TEST_F(SearchTest, UpdateOfAnUnseenVersionStartsFromTheNewestOne) {
  std::string root = iiface_server::Store::root_guid(12);
  // The line gives a version GUID the store has not seen, with only a parent and a name.
  // Everything else has to come from vt, the newest version of ot.
  ASSERT_EQ(3, apply(Line("UPD").tag("ADDV", "1").tag("VGID", "vt-renamed").tag("BAP", "ot").tag("EPG", root)
                         .tag("LFN", "renamed.txt").str()));
  Answer a = search(find().key("EXACT_PATH", "/5/renamed.txt"));
  ASSERT_EQ(std::vector<std::string>{"vt-renamed"}, versions(a));
  EXPECT_EQ(101 * kSec, a.items[0].vtime);  // the time of the version it started from
  EXPECT_EQ(42, a.items[0].size);
  // The old path finds nothing although no line named vt: a newer version of the object now lives
  // under another name.
  EXPECT_TRUE(search(find().key("EXACT_PATH", "/5/Top.TXT")).items.empty());
}

TEST_F(SearchTest, ChildAddedBeforeItsParentGetsItsPathWhenTheParentArrives) {
  std::string root = iiface_server::Store::root_guid(12);
  // When the first line is applied its parent onew is unknown. The file is accepted all the same,
  // and the child's path can only be worked out once the second line brings the directory.
  ASSERT_EQ(3, apply(add_item("vlate", "olate", "onew", "late.txt", 200).str() + add_dir("vnew", "onew", root, "new", 200).str()));
  EXPECT_EQ(std::vector<std::string>{"vlate"}, versions(search(find().key("EXACT_PATH", "/5/new/late.txt"))));
}

TEST_F(SearchTest, RequestsItCannotServeGetAnErrorListAndNoResults) {
  ShareConfig stranger;
  stranger.subclient_id = 99;
  ShareConfig wrong_user;
  wrong_user.user = "mallory";
  // Both halves are valid by themselves, an existing subclient and an existing user, but they
  // belong to different shares. Checking each one alone would let this through.
  ShareConfig other_users_share = cloud_share();
  other_users_share.user = ShareConfig{}.user;
  ShareConfig wrong_cloud;
  wrong_cloud.cloud_id = 1;
  // The rows hold request text and not Search objects, so that broken requests fit in the same
  // table. The truncated row relies on the full request being longer than 200 characters. The huge
  // row count, 2 to the power 40, does not fit in 32 bits.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"unknown subclient", find(stranger).key("CONTENTID", "oa").xml()},
      {"user of another share", find(wrong_user).key("CONTENTID", "oa").xml()},
      {"subclient of another share's user", find(other_users_share).key("CONTENTID", "oa").xml()},
      {"wrong cloud", find(wrong_cloud).key("CONTENTID", "oa").xml()},
      {"unsupported filter", find().key("OWNER", "root").xml()},
      {"repeated key filter", find().key("CONTENTID", "oa").key("CONTENTID", "ob").xml()},
      {"range with text", find().filter("VTIME_SEC", 2, {"0", "soon"}).xml()},
      {"huge rows", find().rows(1LL << 40).xml()},
      {"negative start", find().start(-1).xml()},
      {"unsupported sort", find().option("SORTFIELD", "SIZE; DROP TABLE items").xml()},
      {"bad group limit", find().option("GROUP_LIMIT", "0").xml()},
      {"truncated XML", find().key("CONTENTID", "oa").xml().substr(0, 200)},
      {"not XML", "hello"},
      {"another message", "<msg family=\"30\" type=\"800\"></msg>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Posts the text as it stands, since some rows are not requests that a Search could produce.
    auto res = client().Post("/RKWebService.svc/doWebSearch", c.second, "application/xml");
    ASSERT_TRUE(res);
    // The refusal travels in the body: the HTTP status stays 200, the answer parses even when the
    // request did not, and it holds exactly one error.
    EXPECT_EQ(200, res->status);
    Answer a = read_answer(res->body);
    EXPECT_EQ(0, a.parse_result);
    EXPECT_EQ(1u, a.errors.size());
    EXPECT_TRUE(a.items.empty());
  }
  // The store is still there and answers.
  EXPECT_EQ(std::vector<std::string>{"va2"}, versions(search(find().key("CONTENTID", "oa"))));
}

TEST_F(SearchTest, SearchErrorAndDropControls) {
  // Arms exactly one failure, so the first search below uses it up and the second one is answered
  // normally. The text is percent-encoded because it is part of the URL.
  auto armed = client().Post("/control/search_errors?count=1&code=17&text=index%20offline", "", "text/plain");
  ASSERT_TRUE(armed);
  Answer a = search(find().key("CONTENTID", "oa"));
  ASSERT_EQ(1u, a.errors.size());
  EXPECT_EQ(17, a.errors[0].first);
  EXPECT_EQ("index offline", a.errors[0].second);
  EXPECT_EQ(1u, search(find().key("CONTENTID", "oa")).items.size());

  // A dropped connection is a transport failure for the host's HTTP client.
  server().controls().drop(1);
  // Calls the HTTP helper directly because the return code of the transfer is what is tested here.
  // The path has no leading slash because base_url() already ends with one.
  std::string url = ref_->base_url() + "RKWebService.svc/doWebSearch";
  std::string body = find().key("CONTENTID", "oa").xml(), extra, response;
  CurlWrapperCacheNode* node = pool_.PopCurlWrapper();
  ASSERT_NE(nullptr, node);
  int rc = GetCurlResponse2(node, url, body, extra, response);
  // The node goes back to the pool whether or not the transfer worked, with a flag saying that it
  // failed.
  pool_.PutCurlWrapper(node, rc < 0);
  EXPECT_LT(rc, 0);
  // drop(1) covers one request, so this one gets through.
  EXPECT_EQ(1u, search(find().key("CONTENTID", "oa")).items.size());
}

// A collect file becomes visible whole: searches running while it is applied see all of a new
// directory's children or none.
TEST_F(SearchTest, SearchesDuringATransactionSeeAllOrNothingOfIt) {
  const int kChildren = 500;
  std::string root = iiface_server::Store::root_guid(12);
  // The directory and its 500 children form one body. The number stays below the page of 1000
  // rows, so a complete answer fits in one search.
  std::string body = add_dir("vbig", "obig", root, "big", 400).str();
  for (int k = 0; k < kChildren; ++k)
    body += add_item("vbig" + std::to_string(k), "obig" + std::to_string(k), "obig", "f" + std::to_string(k), 400);
  std::atomic<bool> done{false};
  // Counted in atomics, because four readers write them while the main thread looks at them. An
  // empty answer is not counted: it is the valid state before the file is applied.
  std::atomic<int> partial{0}, failed{0}, complete{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      // Each reader has a cache of its own, so the readers do not compete for the fixture's pool.
      CurlWrapperCache pool(1);
      while (!done) {
        std::string url = ref_->base_url() + "RKWebService.svc/doWebSearch";
        std::string req = browse().key("BROWSE_PATH", "/5/big").xml(), extra, response;
        CurlWrapperCacheNode* node = pool.PopCurlWrapper();
        int rc = node ? GetCurlResponse2(node, url, req, extra, response) : -1;
        if (node) pool.PutCurlWrapper(node, rc < 0);
        Answer a = read_answer(response);
        // The failures are sorted out first, because a failed transfer or an error also leaves the
        // item list empty and would look like the state before the transaction.
        if (rc < 0 || !a.errors.empty()) ++failed;
        else if (a.items.size() == static_cast<size_t>(kChildren)) ++complete;
        else if (!a.items.empty()) ++partial;
      }
    });
  // Runs on the main thread while the readers are already searching.
  int status = apply(body);
  // Let the readers see the finished state a few times before stopping them.
  while (status == 3 && complete < 4 && failed == 0) std::this_thread::yield();
  // The readers loop on this flag, so it must be set before the joins. They must also be joined
  // before the function ends, since they hold references to its locals.
  done = true;
  for (auto& t : readers) t.join();
  // The checks wait until after the joins. An ASSERT before them would return with threads still
  // running, and destroying a joinable thread ends the process.
  EXPECT_EQ(3, status);
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, partial.load());
}

// Pages of 1000 rows: exactly 1000 children fill one page and leave the next empty; 1001 spill one.
TEST_F(SearchTest, PagesOf1000Rows) {
  std::string root = iiface_server::Store::root_guid(12);
  // One below, exactly at and one above the page size. Each size gets its own directory, so the
  // rounds do not mix.
  for (int n : {999, 1000, 1001}) {
    SCOPED_TRACE(n);
    std::string dir = "dir" + std::to_string(n);
    std::string body = add_dir("v" + dir, "o" + dir, root, dir, 300).str();
    for (int k = 0; k < n; ++k)
      body += add_item("v" + dir + "_" + std::to_string(k), "o" + dir + "_" + std::to_string(k), "o" + dir,
                       "f" + std::to_string(k), 300 + k);
    ASSERT_EQ(3, apply(body));
    std::vector<size_t> pages;
    std::vector<std::string> seen;
    // The loop has no end condition of its own: it stops at the first page with fewer than 1000
    // rows. A full page cannot show that it was the last, so 1000 children take a second request
    // that comes back empty. The children's times rise by one, which gives the sort no ties to
    // shift rows between pages.
    for (long long start = 0;; start += 1000) {
      Answer a = search(browse().key("BROWSE_PATH", "/5/" + dir).option("SORTFIELD", "VERSION_TIME").start(start));
      pages.push_back(a.items.size());
      for (const Found& f : a.items) seen.push_back(f.version_guid);
      if (a.items.size() < 1000) break;
    }
    std::vector<size_t> expected = n == 999 ? std::vector<size_t>{999} : n == 1000 ? std::vector<size_t>{1000, 0} : std::vector<size_t>{1000, 1};
    EXPECT_EQ(expected, pages);
    // adjacent_find only sees neighbours, so equal GUIDs have to be brought together first.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));  // no row twice
    // Together with the check for repeats this shows that every child was returned: n different
    // rows from a directory of n children.
    EXPECT_EQ(static_cast<size_t>(n), seen.size());
  }
}

// Later pages come from the whole ordered answer kept for the store's state: a write between two
// pages must show in the next page exactly as a fresh search shows it.
TEST_F(SearchTest, APageAfterAWriteSeesTheWrite) {
  std::string root = iiface_server::Store::root_guid(12);
  std::string body = add_dir("vp", "op", root, "paged", 300).str();
  // Child k has time 310 + k, so the sort by time puts vp_k at place k.
  for (int k = 0; k < 10; ++k)
    body += add_item("vp_" + std::to_string(k), "op_" + std::to_string(k), "op", "f" + std::to_string(k), 310 + k).str();
  ASSERT_EQ(3, apply(body));
  // Returns the version GUIDs of one page of the directory, oldest first.
  auto page = [&](long long start, long long rows) {
    std::vector<std::string> out;
    Answer a = search(browse().key("BROWSE_PATH", "/5/paged").option("SORTFIELD", "VERSION_TIME").rows(rows).start(start));
    for (const Found& f : a.items) out.push_back(f.version_guid);
    return out;
  };
  // Starts in the middle, at places 3 to 5, without a first page having been asked for.
  EXPECT_EQ(page(3, 3), (std::vector<std::string>{"vp_3", "vp_4", "vp_5"}));
  EXPECT_EQ(page(6, 3), (std::vector<std::string>{"vp_6", "vp_7", "vp_8"}));  // from the kept answer
  // An item older than all of them moves every later one a place on; a deletion changes one.
  ASSERT_EQ(3, apply(add_item("vp_new", "op_new", "op", "g", 305).str() +
                     Line("DEL").tag("ADDV", "1").tag("VGID", "vp_7").tag("BAP", "op_7").tag("EPG", "op").tag("DTIM", 400).str()));
  const std::vector<std::string> fresh = page(0, 100);  // a first page: searched as asked
  // Ten children and the new one; the deleted vp_7 keeps its place. This has to be fatal, because
  // the ranges below are cut from this vector.
  ASSERT_EQ(fresh.size(), 11u);
  EXPECT_EQ(fresh[0], "vp_new");
  // After the write vp_k stands at place k + 1, so start 3 must now give vp_2, vp_3, vp_4 and no
  // longer vp_3 first. Start 9 has only two rows left, vp_8 and vp_9, which is why the end of the
  // range is held at 11.
  for (long long start : {3, 6, 9})
    EXPECT_EQ(page(start, 3), std::vector<std::string>(fresh.begin() + start, fresh.begin() + std::min<long long>(start + 3, 11)))
        << start;
}

}  // namespace
}  // namespace server_test

namespace server_test {
namespace {

// Every kind of query the library sends is answered from an index of the store, never by a scan of
// all its versions: the plan of each names an index for the versions it selects.
TEST_F(SearchTest, EveryQueryKindIsAnsweredFromAnIndex) {
  using iiface_server::StoreQuery;
  // Makes a query for the default share and lets the given function set only what is special to
  // its kind.
  auto q = [](auto set) {
    StoreQuery query;
    query.subclient = ShareConfig{}.subclient_id;
    set(query);
    return query;
  };
  // Each row sets the key with the grouping or sort that goes with it. The any-case rows matter by
  // themselves, since an index on the exact text of a path cannot serve a comparison that ignores
  // case.
  const std::vector<std::pair<const char*, StoreQuery>> kinds = {
      {"object GUID", q([](StoreQuery& s) { s.content_id = "oa"; })},
      {"object GUID, all versions", q([](StoreQuery& s) { s.content_id = "oa"; s.all_versions = true; })},
      {"exact path", q([](StoreQuery& s) { s.exact_path = "/5/docs/a.txt"; s.group = StoreQuery::Group::kPath; })},
      {"exact path, any case",
       q([](StoreQuery& s) { s.exact_path = "/5/DOCS/a.txt"; s.case_insensitive = true; s.group = StoreQuery::Group::kPath; })},
      {"parent GUID", q([](StoreQuery& s) { s.parent_guid = "od"; s.group = StoreQuery::Group::kPath; s.sort = StoreQuery::Sort::kName; })},
      {"browse path", q([](StoreQuery& s) { s.browse_path = "/5/docs"; s.group = StoreQuery::Group::kPath; })},
      {"browse path, any case",
       q([](StoreQuery& s) { s.browse_path = "/5/Docs"; s.case_insensitive = true; s.group = StoreQuery::Group::kPath; })},
      {"extents of a file", q([](StoreQuery& s) { s.extents = true; s.parent_guid = "oa"; s.group = StoreQuery::Group::kExtentNumber; })},
      {"extents not backed up", q([](StoreQuery& s) { s.extents = true; s.not_backed_up = true; })},
  };
  for (const auto& kind : kinds) {
    const std::string plan = server().store().query_plan(kind.second);
    // The whole plan goes into the trace, so a failure shows what was chosen instead of an index.
    SCOPED_TRACE(std::string(kind.first) + ":\n" + plan);
    ASSERT_FALSE(plan.empty());
    // The outer selection of versions (alias i) is a search of an index, not a scan of the table.
    if (iiface_test::pg_store_wanted()) {
      // PostgreSQL's wording. The alias i is part of the text, so a sequential scan elsewhere in
      // the plan is not counted against the query.
      EXPECT_EQ(std::string::npos, plan.find("Seq Scan on items i"));
      // Either form will do, a plain index scan or a bitmap built from an index. The planner picks
      // between them, and the index names start with items_.
      EXPECT_TRUE(plan.find("Index Scan using items_") != std::string::npos ||
                  plan.find("Bitmap Index Scan on items_") != std::string::npos);
      // The checks below match the other store's wording, which this plan does not contain.
      continue;
    }
    // The alias is matched with what follows it, a line end here and a space on the next line, so
    // longer names starting with i do not match. The form with a space also rejects a walk through
    // a whole index, written as SCAN i USING.
    EXPECT_EQ(std::string::npos, plan.find("SCAN i\n"));
    EXPECT_EQ(std::string::npos, plan.find("SCAN i "));
    EXPECT_NE(std::string::npos, plan.find("SEARCH i USING"));
  }
}

}  // namespace
}  // namespace server_test
