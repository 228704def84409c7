// Transactions over HTTP: submission, long-poll wait, one open per subclient, query-last, close,
// atomic application of a collect file, and the test controls that make them fail.
#include <sys/stat.h>

#include <map>

#include "pg_cluster.h"
#include "server_fixture.h"

namespace server_test {
namespace {

// Each test starts with an index that holds only the share's root. The two lines of two_files
// therefore bring it to three items, with the parent before the child.
class TransactionsTest : public ServerTest {
 protected:
  std::string root() { return iiface_server::Store::root_guid(share().subclient_id); }
  std::string two_files() {
    return add_dir("vd", "od", root(), "docs", 100).str() + add_item("va", "oa", "od", "a.txt", 101).str();
  }
};

// No line carries a path. That of a.txt is built by following its parent "od" to the root: "/5",
// then "/5/docs", then "/5/docs/a.txt". Items come back in insertion order, which the fixed
// indexes rely on.
TEST_F(TransactionsTest, CompletedFileIsIndexedWithPathsFromTheParentChain) {
  ASSERT_EQ(3, apply(two_files()));
  auto items = server().items(share().subclient_id);
  ASSERT_EQ(3u, items.size());  // root, docs, a.txt
  EXPECT_EQ("/5", items[0].full_path);
  EXPECT_EQ("/5/docs", items[1].full_path);
  EXPECT_EQ("/5/docs/a.txt", items[2].full_path);
  EXPECT_EQ(101 * kSec, items[2].vtime);
  EXPECT_EQ(101, items[2].vtime_sec);
  EXPECT_EQ(0100644, items[2].mode);
}

// A submission that nobody waits for stays open even if the worker has long applied it. Only a
// reported final status or a close ends it, so the refusal here does not depend on how fast the
// worker is.
TEST_F(TransactionsTest, SecondSubmissionWhileOpenIsRefusedWith3021UntilClosed) {
  auto first = submit(two_files());
  ASSERT_EQ(200, first.first);
  auto second = submit(two_files());
  EXPECT_EQ(409, second.first);
  EXPECT_EQ(first.second, second.second);  // the open one is named

  // The refusal and the query for the last transaction must name the same id, since that id is
  // what a sender needs to close it.
  auto last = client().Get(tx_base(share().subclient_id) + "/last");
  ASSERT_TRUE(last);
  EXPECT_EQ(first.second, value_of(last->body, "trans_id"));
  auto closed = client().Post(tx_base(share().subclient_id) + "/" + first.second + "/close", "", "text/plain");
  ASSERT_TRUE(closed);
  EXPECT_EQ(200, closed->status);
  EXPECT_EQ(200, submit(two_files()).first);
}

// What the library does after a refused submission: query the last transaction and close it.
TEST_F(TransactionsTest, CollectHandlerSeesTheOpenTransactionAs3021AndClosesIt) {
  auto open = submit(two_files());  // submitted and never waited for
  ASSERT_EQ(200, open.first);
  std::string file = files_.path() + "/again.rkf";
  std::ofstream(file) << two_files();
  // The handler turns the refusal into its error 3021. From there the test goes the library's way:
  // ask for the last transaction, compare its id with the one left open, close it and submit anew.
  CTesselCollectHandler handler(0, share().subclient_id, "m", ref_->base_url(), "", nullptr, share().client_id,
                                "fs", files_.path());
  App::ProcessingStatus status = App::ProcessingStatus_UNKNOWN;
  CZoError err = handler.SubmitNewTransaction(status, EScanJobType_NFS_INDEX, {file}, false);
  ASSERT_TRUE(err.IsError());
  EXPECT_TRUE(FXErrorUtil::IsRKResult(err, 3021));
  std::string id;
  ASSERT_FALSE(handler.QueryLastTransaction(id, status, nullptr).IsError());
  EXPECT_EQ(open.second, id);
  ASSERT_FALSE(handler.CloseTransaction(id).IsError());
  EXPECT_EQ(3, apply(two_files()));
}

TEST_F(TransactionsTest, ReportingTheFinalStatusClosesTheTransaction) {
  auto first = submit(two_files());
  // Nothing closes the transaction explicitly. The wait that returns 3 does so, and the next
  // submission would be refused otherwise.
  ASSERT_EQ(3, wait(first.second));
  EXPECT_EQ(3, apply(two_files()));
}

TEST_F(TransactionsTest, UnknownTransactionsAndSubclientsAre404) {
  // wait returns a negated HTTP status for an answer other than 200, so -404 can't be confused
  // with a transaction status.
  EXPECT_EQ(-404, wait("123-4"));
  auto last = client().Get(tx_base(share().subclient_id) + "/last");
  ASSERT_TRUE(last);
  EXPECT_EQ(404, last->status);  // none yet
  EXPECT_EQ(404, submit(two_files(), 999).first);
  auto closed = client().Post(tx_base(share().subclient_id) + "/1-1/close", "", "text/plain");
  ASSERT_TRUE(closed);
  EXPECT_EQ(404, closed->status);
}

TEST_F(TransactionsTest, ApplyingTheSameFileTwiceLeavesTheSameIndex) {
  std::string body = two_files() + Line("UPD").tag("ADDV", "1").tag("VGID", "va").tag("BAP", "oa").tag("FS", 7).str() +
                     Line("DEL").tag("ADDV", "1").tag("VGID", "va").tag("BAP", "oa").tag("DTIM", 300).str();
  ASSERT_EQ(3, apply(body));
  auto once = server().items(share().subclient_id);
  // Sent without a delivery key, so that the store applies it again rather than recognise it.
  ASSERT_EQ(3, wait(submit(body).second));
  auto twice = server().items(share().subclient_id);
  ASSERT_EQ(once.size(), twice.size());
  for (size_t k = 0; k < once.size(); ++k) {
    EXPECT_EQ(once[k].version_guid, twice[k].version_guid);
    EXPECT_EQ(once[k].full_path, twice[k].full_path);
    EXPECT_EQ(once[k].size, twice[k].size);
    EXPECT_EQ(once[k].dtime, twice[k].dtime);
  }
  EXPECT_EQ(7, twice[2].size);
  EXPECT_EQ(300, twice[2].dtime);
}

// A submission handled late, after its sender gave up on it and delivered the generation again and
// then a later one, is recognised by its delivery key and not applied again: it completes and the
// later state stays. Without a key (an older sender) the server applies what it gets, as before;
// a key that failed to apply is not taken for delivered.
TEST_F(TransactionsTest, AStaleSubmissionIsRecognisedByItsDeliveryKey) {
  auto submit_keyed = [&](const std::string& body, const std::string& key) {
    std::string url = tx_base(share().subclient_id) + "?job_type=28" + (key.empty() ? "" : "&delivery=" + key);
    auto res = client().Post(url, body, "application/octet-stream");
    return res && res->status == 200 ? wait(value_of(res->body, "trans_id")) : -1;
  };
  auto leaf_of = [&](const std::string& version) {
    for (const auto& it : server().items(share().subclient_id))
      if (it.version_guid == version) return it.leaf_name;
    return std::string();
  };
  struct Case {
    const char* name;
    std::string key;
    const char* leaf_after_stale;
  };
  for (const Case& c : {Case{"with a key", "gen-1", "second.txt"}, Case{"without a key", "", "first.txt"}}) {
    SCOPED_TRACE(c.name);
    const std::string v = std::string("v-") + (c.key.empty() ? "plain" : "keyed");
    const std::string first = add_item(v, "o" + v, root(), "first.txt", 10).str();
    const std::string later = add_item(v, "o" + v, root(), "second.txt", 20).str();
    ASSERT_EQ(3, submit_keyed(first, c.key));
    ASSERT_EQ(3, submit_keyed(later, c.key.empty() ? "" : "gen-2"));
    EXPECT_EQ(3, submit_keyed(first, c.key));  // the stale one, handled last
    EXPECT_EQ(c.leaf_after_stale, leaf_of(v));
  }
  // A delivery that failed records no key: sent again, it is applied.
  server().controls().fail_transactions(1, 4);
  const std::string body = add_item("v-retry", "o-retry", root(), "retry.txt", 30).str();
  EXPECT_EQ(4, submit_keyed(body, "gen-3"));
  EXPECT_EQ("", leaf_of("v-retry"));
  EXPECT_EQ(3, submit_keyed(body, "gen-3"));
  EXPECT_EQ("retry.txt", leaf_of("v-retry"));
}

// The store applies a file once under one key, and forgets a key after Store::kDeliveriesKept newer
// ones: the same key then applies again.
TEST_F(TransactionsTest, TheStoreAppliesAFileOnceUnderOneKey) {
  iiface_server::Store& store = server().store();
  const uint64_t sc = share().subclient_id;
  const std::string first = add_item("vk", "ok", root(), "k1.txt", 10).str();
  const std::string later = add_item("vk", "ok", root(), "k2.txt", 20).str();
  auto leaf = [&] {
    for (const auto& it : store.items(sc))
      if (it.version_guid == "vk") return it.leaf_name;
    return std::string();
  };
  struct Step {
    const std::string* body;
    std::string key;
    bool repeated;
    const char* leaf;
  };
  std::vector<Step> steps{{&first, "key-1", false, "k1.txt"}, {&later, "key-2", false, "k2.txt"},
                          {&first, "key-1", true, "k2.txt"}};
  for (int k = 0; k < iiface_server::Store::kDeliveriesKept; ++k)
    steps.push_back({&later, "fill-" + std::to_string(k), false, "k2.txt"});
  steps.push_back({&first, "key-1", false, "k1.txt"});
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("step " + std::to_string(k) + ", key " + steps[k].key);
    bool repeated = !steps[k].repeated;
    uint64_t lines = 0;
    ASSERT_EQ("", store.apply_collect(sc, *steps[k].body, &lines, steps[k].key, &repeated));
    EXPECT_EQ(steps[k].repeated, repeated);
    EXPECT_EQ(steps[k].repeated ? 0u : 1u, lines);
    EXPECT_EQ(steps[k].leaf, leaf());
  }
}

// A file longer than the PostgreSQL store reads and writes at once (20 000 lines) is applied whole:
// every row with its path, and a rename at its end moves what earlier parts of it wrote.
TEST_F(TransactionsTest, ALongFileIsAppliedWholeAndItsLastRenameMovesWhatCameBefore) {
  constexpr int kDirs = 450, kFiles = 100;
  std::string body;
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = std::to_string(d);
    body += add_dir("vd" + dir, "od" + dir, root(), "d" + dir, 100).str();
    for (int f = 0; f < kFiles; ++f)
      body += add_item("v" + dir + "_" + std::to_string(f), "o" + dir + "_" + std::to_string(f), "od" + dir,
                       "f" + std::to_string(f), 101).str();
  }
  body += Line("UPD").tag("ADDV", "1").tag("VGID", "vd0").tag("BAP", "od0").tag("LFN", "moved").str();
  uint64_t lines = 0;
  ASSERT_EQ("", server().store().apply_collect(share().subclient_id, body, &lines));
  EXPECT_EQ(static_cast<uint64_t>(kDirs * (kFiles + 1) + 1), lines);
  std::map<std::string, std::string> paths;
  for (const auto& it : server().items(share().subclient_id)) paths[it.version_guid] = it.full_path;
  EXPECT_EQ(static_cast<size_t>(kDirs * (kFiles + 1) + 1), paths.size());  // and the root
  EXPECT_EQ("/5/moved", paths["vd0"]);
  EXPECT_EQ("/5/moved/f0", paths["v0_0"]);
  EXPECT_EQ("/5/moved/f99", paths["v0_99"]);
  EXPECT_EQ("/5/d449/f99", paths["v449_99"]);
  EXPECT_EQ("/5/d200/f50", paths["v200_50"]);
}

// A file with one bad line fails whole (status 4) and changes nothing.
TEST_F(TransactionsTest, MalformedLineFailsTheWholeFileAndLeavesTheStoreUnchanged) {
  const std::string good = add_item("vb", "ob", root(), "b.txt", 50);
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"no prefix", "|<ADD>|<VGID>x|<BAP>y|\n"},
      {"no final bar", "*??|<ADD>|<VTIM>1|<VGID>x|<BAP>y\n"},
      {"no newline at the end", "*??|<ADD>|<VTIM>1|<VGID>x|<BAP>y|"},
      {"unknown tag", "*??|<ADD>|<VTIM>1|<VGID>x|<BAP>y|<EVIL>1|\n"},
      {"number with text", "*??|<ADD>|<VTIM>12abc|<VGID>x|<BAP>y|\n"},
      {"huge number", "*??|<ADD>|<VTIM>99999999999999999999999|<VGID>x|<BAP>y|\n"},
      {"mode out of range", "*??|<ADD>|<VTIM>1|<VGID>x|<BAP>y|<MODE>4294967296|\n"},
      {"add without version time", "*??|<ADD>|<VGID>x|<BAP>y|\n"},
      {"two operations", "*??|<ADD>|<DEL>|<VTIM>1|<VGID>x|<BAP>y|\n"},
      {"delete without time", "*??|<DEL>|<VGID>x|<BAP>y|\n"},
      {"no identity", "*??|<UPD>|<FS>1|\n"},
      {"slash in leaf", "*??|<ADD>|<VTIM>1|<VGID>x|<BAP>y|<LFN>../../etc|\n"},
      {"custom without prefix", "*??|<ADD>|<VTIM>1|<VGID>x|<BAP>y|<CPRP>color:red|\n"},
      {"NUL byte", std::string("*??|<ADD>|<VTIM>1|<VGID>x\0|<BAP>y|\n", 35)},
      {"repeated tag", "*??|<ADD>|<VTIM>1|<VGID>x|<BAP>y|<FS>1|<FS>2|\n"},
      {"no identity without an operation", "*??|<FS>1|\n"},
  };
  ASSERT_EQ(3, apply(good));
  const auto before = server().items(share().subclient_id);
  for (const auto& c : bad) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(4, apply(good + add_item("vz", "oz", root(), "z", 60).str() + c.second));
    auto after = server().items(share().subclient_id);
    ASSERT_EQ(before.size(), after.size());
  }
  // A name is bytes, UTF-8 or not.
  const std::string latin1_leaf = "caf\xe9 \xff\xfe.txt";
  ASSERT_EQ(3, apply(add_item("vl", "ol", root(), latin1_leaf, 65).str()));
  EXPECT_EQ("/5/" + latin1_leaf, server().items(share().subclient_id).back().full_path);
  // A coded value may hold NUL and \x01 bytes; they come back as they were.
  ASSERT_EQ(3, apply(add_item("vl", "ol", root(), latin1_leaf, 65).tag("XATTR%", "x%00y%01z").tag("LNKT%", "%00").str()));
  EXPECT_EQ(std::string("x\0y\x01z", 5), server().items(share().subclient_id).back().xattr);
  EXPECT_EQ(std::string("\0", 1), server().items(share().subclient_id).back().link_target);
  // SQL metacharacters are stored as text, not run.
  std::string sql_leaf = "x'); DROP TABLE items; --";
  ASSERT_EQ(3, apply(add_item("vq", "oq", root(), sql_leaf, 70).str()));
  auto items = server().items(share().subclient_id);
  ASSERT_EQ(before.size() + 2, items.size());
  EXPECT_EQ("/5/" + sql_leaf, items.back().full_path);
}

TEST_F(TransactionsTest, ControlsFailRefuseDelayAndDrop) {
  // The arguments are a count of 1 and the final status 4. The next file fails although it is well
  // formed, and the same file then succeeds, so a failed transaction leaves nothing open behind
  // it.
  server().controls().fail_transactions(1, 4);
  EXPECT_EQ(4, apply(two_files()));
  EXPECT_EQ(1u, server().items(share().subclient_id).size());  // nothing applied
  EXPECT_EQ(3, apply(two_files()));

  auto c = client();
  auto armed = c.Post("/control/refuse_transactions?count=1", "", "text/plain");
  ASSERT_TRUE(armed);
  EXPECT_EQ("ok\n", armed->body);
  // The refusal covers one submission. The empty file that follows is accepted, so valid input
  // need not contain any line.
  EXPECT_EQ(500, submit(two_files()).first);
  EXPECT_EQ(200, submit("").first);

  // The client may report a lost connection in more than one way, so the check only rules out a
  // full, successful answer. The same request then works, which shows that just one answer was
  // dropped.
  server().controls().drop(1);
  auto dropped = client().Get(tx_base(share().subclient_id) + "/last");
  EXPECT_FALSE(dropped && dropped->status == 200 && !dropped->body.empty());
  auto after = client().Get(tx_base(share().subclient_id) + "/last");
  ASSERT_TRUE(after);
  EXPECT_EQ(200, after->status);

  server().controls().delay(50, 1);  // the delayed answer still comes
  auto delayed = client().Get(tx_base(share().subclient_id) + "/last");
  ASSERT_TRUE(delayed);
  EXPECT_EQ(200, delayed->status);

  auto bad = c.Post("/control/fail_transactions?count=x", "", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(400, bad->status);
}

TEST_F(TransactionsTest, WaitReturnsTheCurrentStatusWhenTheTimeoutEndsFirst) {
  auto sub = submit(two_files());
  ASSERT_EQ(200, sub.first);
  // A timeout of 0 asks for the state at this moment. The worker runs alongside, so queued (1),
  // being applied (2) and applied (3) are all valid.
  int status = wait(sub.second, 0, 0);
  EXPECT_TRUE(status >= 1 && status <= 3) << status;
  // The first wait may already have reported 3 and so closed the transaction. Its result must
  // remain available to a second wait all the same.
  EXPECT_EQ(3, wait(sub.second));
}

// Lines as the library writes them for records without a version GUID (index_iface/entry_line.cpp):
// an add of a namespace item, an add and a delete of an extent (no ADDV), and a record without a kind
// (no operation tag).
std::string add_without_version(const std::string& object, const std::string& parent, const std::string& leaf,
                                long long t, long long size) {
  // MODE is written in decimal: 33188 is 0100644, a regular file. The line has the bare form of an
  // entry without a VGID tag, so the server has to derive the version from the object.
  return "*??|<ADD>|<SHOW>|<VTIM>" + std::to_string(t * kSec) + "|<VTMS>" + std::to_string(t) + "|<ADDV>1|<BAP>" +
         object + "|<EPG>" + parent + "|<OTYP>1|<FS>" + std::to_string(size) + "|<MODE>33188|<UID>1000|<GID>100" +
         "|<MTIME>" + std::to_string(t) + "|<LFN>" + leaf + "|\n";
}
std::string extent_add_without_version(const std::string& file, long long number, long long t) {
  // The extent number is the only thing that tells two extents of one file apart in these lines,
  // so the derived version must include it.
  return "*??|<ADD>|<SHOW>|<VTIM>" + std::to_string(t * kSec) + "|<VTMS>" + std::to_string(t) + "|<BAP>" + file +
         "|<OTYP>1|<FS>1048576|<DTIM>0|<EXTP>1|<IEXT>1|<EXTN>" + std::to_string(number) + "|\n";
}
std::string extent_delete_without_version(const std::string& file, const std::string& parent, long long number,
                                          long long dtime) {
  // A delete carries its deletion time but no version time. It also names the parent, which the
  // extent add above leaves out.
  return "*??|<DEL>|<BAP>" + file + "|<EPG>" + parent + "|<OTYP>1|<DTIM>" + std::to_string(dtime) +
         "|<IEXT>1|<EXTN>" + std::to_string(number) + "|\n";
}

// The stored versions of an object, in insertion order.
std::vector<iiface_server::StoredItem> versions_of(const std::vector<iiface_server::StoredItem>& items,
                                                   const std::string& object) {
  std::vector<iiface_server::StoredItem> out;
  for (const auto& it : items)
    if (it.object_guid == object) out.push_back(it);
  return out;
}

void expect_same_index(const std::vector<iiface_server::StoredItem>& a, const std::vector<iiface_server::StoredItem>& b) {
  // A fatal check in a helper leaves only the helper, which here keeps the loop from reading past
  // the shorter list; the calling test goes on and is still marked as failed.
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    SCOPED_TRACE(a[k].version_guid);
    EXPECT_EQ(a[k].version_guid, b[k].version_guid);
    EXPECT_EQ(a[k].object_guid, b[k].object_guid);
    EXPECT_EQ(a[k].full_path, b[k].full_path);
    EXPECT_EQ(a[k].vtime, b[k].vtime);
    EXPECT_EQ(a[k].size, b[k].size);
    EXPECT_EQ(a[k].dtime, b[k].dtime);
    EXPECT_EQ(a[k].is_extent, b[k].is_extent);
    EXPECT_EQ(a[k].extent_number, b[k].extent_number);
  }
}

TEST_F(TransactionsTest, AddWithoutVersionGuidIsStoredUnderTheObjectGuidAndAppliesTwiceAsOnce) {
  const std::string body = add_dir("vd", "od", root(), "docs", 100).str() +
                           add_without_version("of", "od", "f.txt", 101, 42);
  ASSERT_EQ(3, apply(body));
  const auto once = server().items(share().subclient_id);
  auto file = versions_of(once, "of");
  ASSERT_EQ(1u, file.size());
  // For an item that is not an extent, the derived version GUID is the object GUID itself, so "of"
  // serves as both.
  EXPECT_EQ(iiface_server::Store::derived_version_guid("of", false, -1), file[0].version_guid);
  EXPECT_EQ("of", file[0].version_guid);
  EXPECT_EQ("/5/docs/f.txt", file[0].full_path);
  EXPECT_EQ(101 * kSec, file[0].vtime);
  EXPECT_EQ(42, file[0].size);
  EXPECT_EQ(0100644, file[0].mode);

  ASSERT_EQ(3, apply(body));  // resent after a crash before its generation was retired
  expect_same_index(once, server().items(share().subclient_id));

  // It is found by path, and a later line may name the derived version.
  Answer found = search(Search(share()).key("EXACT_PATH", "/5/docs/f.txt"));
  ASSERT_EQ(1u, found.items.size());
  EXPECT_EQ("of", found.items[0].version_guid);
  // The update names the derived GUID like any other version. It must change the stored row in
  // place, so the object still has one version, now with size 9.
  ASSERT_EQ(3, apply(Line("UPD").tag("ADDV", "1").tag("VGID", "of").tag("BAP", "of").tag("FS", 9).str()));
  file = versions_of(server().items(share().subclient_id), "of");
  ASSERT_EQ(1u, file.size());
  EXPECT_EQ(9, file[0].size);

  // A later add of the object without a version GUID replaces that one version.
  ASSERT_EQ(3, apply(add_without_version("of", "od", "f.txt", 200, 99)));
  file = versions_of(server().items(share().subclient_id), "of");
  ASSERT_EQ(1u, file.size());
  EXPECT_EQ(200 * kSec, file[0].vtime);
  EXPECT_EQ(99, file[0].size);
}

TEST_F(TransactionsTest, ExtentAddsWithoutVersionGuidAreKeptPerExtentNumber) {
  // The file has a version GUID of its own, "vf", while its extents have none. All three rows
  // share the object GUID "of", so only their versions keep them apart.
  const std::string body = add_item("vf", "of", root(), "big.bin", 100).str() +
                           extent_add_without_version("of", 0, 101) + extent_add_without_version("of", 1, 101);
  ASSERT_EQ(3, apply(body));
  const auto once = server().items(share().subclient_id);
  auto rows = versions_of(once, "of");
  ASSERT_EQ(3u, rows.size());  // the file and its two extents
  EXPECT_EQ("vf", rows[0].version_guid);
  for (long long n : {0, 1}) {
    SCOPED_TRACE(n);
    // Row 0 is the file itself, so extent n stands at index n + 1. Its line gave neither leaf nor
    // parent, and the path checked below is that of the file.
    const auto& extent = rows[static_cast<size_t>(n) + 1];
    EXPECT_EQ(1, extent.is_extent);
    EXPECT_EQ(n, extent.extent_number);
    EXPECT_EQ(iiface_server::Store::derived_version_guid("of", true, n), extent.version_guid);
    EXPECT_EQ("/5/big.bin", extent.full_path);
    EXPECT_EQ(1048576, extent.size);
  }
  EXPECT_EQ("of#extent0", rows[1].version_guid);
  EXPECT_NE(rows[1].version_guid, rows[2].version_guid);
  ASSERT_EQ(3, apply(body));
  expect_same_index(once, server().items(share().subclient_id));
}

// Two extents of a file the store never saw, deleted without a version GUID, are two versions: they
// once collided under the object GUID and failed the file at every retry.
TEST_F(TransactionsTest, ExtentDeletesWithoutVersionOfAnUnknownFileAreKeptApart) {
  // Object "ou" was not added before, so each delete has to create a row just to record its
  // deletion time. The derived GUIDs "ou#extent0" and "ou#extent1" keep the two rows separate.
  const std::string body = extent_delete_without_version("ou", root(), 0, 300) +
                           extent_delete_without_version("ou", root(), 1, 300);
  ASSERT_EQ(3, apply(body));
  const auto once = server().items(share().subclient_id);
  auto rows = versions_of(once, "ou");
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("ou#extent0", rows[0].version_guid);
  EXPECT_EQ("ou#extent1", rows[1].version_guid);
  for (const auto& r : rows) {
    EXPECT_EQ(1, r.is_extent);
    EXPECT_EQ(300, r.dtime);
  }
  ASSERT_EQ(3, apply(body));
  expect_same_index(once, server().items(share().subclient_id));
}

TEST_F(TransactionsTest, LineWithoutOperationTagIsAppliedAsAnUpdate) {
  ASSERT_EQ(3, apply(two_files()));
  // The line begins with a plain tag where an operation would stand. It names the existing version
  // va, changes size and leaf, and leaves out time and mode, which must survive.
  const std::string body = "*??|<ADDV>1|<VGID>va|<BAP>oa|<EPG>od|<FS>77|<LFN>renamed.txt|\n";
  ASSERT_EQ(3, apply(body));
  auto rows = versions_of(server().items(share().subclient_id), "oa");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(77, rows[0].size);
  EXPECT_EQ("/5/docs/renamed.txt", rows[0].full_path);
  EXPECT_EQ(101 * kSec, rows[0].vtime);  // fields the line does not carry are kept
  EXPECT_EQ(0100644, rows[0].mode);
  const auto once = server().items(share().subclient_id);
  ASSERT_EQ(3, apply(body));
  expect_same_index(once, server().items(share().subclient_id));
}

// Two shares, so that a transaction of one is held in the worker while one of the other queues.
class QueueTest : public ServerTest {
 protected:
  QueueTest() : ServerTest({iiface_test::ShareConfig{}, iiface_test::cloud_share()}) {}
  uint64_t sc(size_t k) const { return share(k).subclient_id; }
  std::string root(size_t k) { return iiface_server::Store::root_guid(sc(k)); }
  // A close over HTTP: the answer's status, or -HTTP status.
  int close_tx(const std::string& id, uint64_t subclient) {
    auto res = client().Post(tx_base(subclient) + "/" + id + "/close", "", "text/plain");
    if (!res) return -1;
    if (res->status != 200) return -res->status;
    return std::stoi(value_of(res->body, "status"));
  }
  bool control(const std::string& what) {
    auto res = client().Post("/control/" + what, "", "text/plain");
    return res && res->status == 200;
  }
  // The full list of stored items is read straight from the server, with no search in between, so
  // the result shows whether a file was applied at all.
  bool has_leaf(uint64_t subclient, const std::string& leaf) {
    for (const auto& it : server().items(subclient))
      if (it.leaf_name == leaf) return true;
    return false;
  }
};

TEST_F(QueueTest, CloseOfAQueuedTransactionTakesItOffTheQueueAndOneBeingAppliedFinishes) {
  // The hold must be in place before the first submission, or the worker could finish it before
  // the test looks.
  ASSERT_TRUE(control("hold_worker?on=1"));
  auto running = submit(add_item("va", "oa", root(0), "a.txt", 10), sc(0));
  ASSERT_EQ(200, running.first);
  // Without this wait the first transaction might still be queued, and the statuses expected below
  // would depend on timing.
  ASSERT_TRUE(server().controls().wait_until_held(30000));
  // A held transaction can't end, so the timeout of 0 keeps the call from blocking. Status 2 means
  // that the worker has taken it, and status 1 further down that it is still queued.
  EXPECT_EQ(2, wait(running.second, sc(0), 0));

  auto queued = submit(add_item("vb", "ob", root(1), "b.txt", 10), sc(1));
  ASSERT_EQ(200, queued.first);
  EXPECT_EQ(1, wait(queued.second, sc(1), 0));
  // The same call has two outcomes. A queued transaction can be withdrawn and ends with 4 at once,
  // while one that the worker holds answers 2 and is carried through, as its a.txt shows later.
  EXPECT_EQ(4, close_tx(queued.second, sc(1)));  // taken off the queue: final at once
  EXPECT_EQ(4, wait(queued.second, sc(1)));
  EXPECT_EQ(2, close_tx(running.second, sc(0)));  // being applied: it goes on

  // The sender's second offer, queued where the closed one was.
  auto again = submit(add_item("vc", "oc", root(1), "c.txt", 10), sc(1));
  ASSERT_EQ(200, again.first);
  ASSERT_TRUE(control("hold_worker?on=0"));
  EXPECT_EQ(3, wait(running.second, sc(0)));
  EXPECT_TRUE(has_leaf(sc(0), "a.txt"));
  // One worker applies in order of submission: the closed one would have been applied before this.
  EXPECT_EQ(3, wait(again.second, sc(1)));
  EXPECT_TRUE(has_leaf(sc(1), "c.txt"));
  // The absence of b.txt proves something only because c.txt was submitted later and is already
  // there.
  EXPECT_FALSE(has_leaf(sc(1), "b.txt"));
  EXPECT_EQ(2u, server().items(sc(1)).size());  // root and c.txt
}

// What the library does after a refused submission (docs/formats.md): query the last transaction,
// close it, submit again. The closed file is never applied.
TEST_F(QueueTest, AfterA3021TheClosedTransactionIsNeverApplied) {
  server().controls().hold_worker(true);
  // This file of the other share occupies the worker, so the one submitted for the first share
  // next is certain to be queued and can be taken off when closed.
  auto other = submit(add_item("vx", "ox", root(1), "x.txt", 10), sc(1));
  ASSERT_EQ(200, other.first);
  ASSERT_TRUE(server().controls().wait_until_held(30000));
  auto left = submit(add_item("vold", "oold", root(0), "left.txt", 10), sc(0));  // a run that ended here
  ASSERT_EQ(200, left.first);

  std::string file = files_.path() + "/again.rkf";
  std::ofstream(file) << add_item("vnew", "onew", root(0), "sent.txt", 11).str();
  CTesselCollectHandler handler(0, sc(0), "m", ref_->base_url(), "", nullptr, share(0).client_id, "fs",
                                files_.path());
  App::ProcessingStatus status = App::ProcessingStatus_UNKNOWN;
  CZoError err = handler.SubmitNewTransaction(status, EScanJobType_NFS_INDEX, {file}, false);
  ASSERT_TRUE(FXErrorUtil::IsRKResult(err, 3021));
  std::string id;
  ASSERT_FALSE(handler.QueryLastTransaction(id, status, nullptr).IsError());
  ASSERT_EQ(left.second, id);
  ASSERT_FALSE(handler.CloseTransaction(id).IsError());
  EXPECT_EQ(4, wait(left.second, sc(0), 0));
  // The same handler offers the same file again. It is accepted while the worker is still held,
  // since a free place in the subclient is all that it needs.
  ASSERT_FALSE(handler.SubmitNewTransaction(status, EScanJobType_NFS_INDEX, {file}, false).IsError());

  // The hold must end before the wait below, which otherwise would have nothing to wait for but a
  // stopped queue.
  server().controls().hold_worker(false);
  ASSERT_FALSE(handler.WaitForTransaction(status, true, nullptr, nullptr, 500, EScanJobType_NFS_INDEX).IsError());
  EXPECT_EQ(App::ProcessingStatus_COMPLETED, status);
  EXPECT_EQ(3, wait(other.second, sc(1)));
  EXPECT_TRUE(has_leaf(sc(0), "sent.txt"));
  // The leftover file was submitted before sent.txt, so if closing had not removed it, it would
  // have been applied by now.
  EXPECT_FALSE(has_leaf(sc(0), "left.txt"));
}

// A stop does not wait for a held worker, and the server starts again on its directory and port.
// The transaction it held is dropped unapplied by the SQLite store's server; the PostgreSQL store
// keeps it queued in the database, so that the server started again (or another) applies it.
TEST_F(QueueTest, StopWhileTheWorkerIsHeldDropsItsTransactionAndARestartServes) {
  server().controls().hold_worker(true);
  auto held = submit(add_item("va", "oa", root(0), "a.txt", 10), sc(0));
  ASSERT_EQ(200, held.first);
  ASSERT_TRUE(server().controls().wait_until_held(30000));
  const int port = ref_->port();
  ref_->restart();
  EXPECT_EQ(port, ref_->port());
  if (iiface_test::pg_store_wanted()) {
    EXPECT_EQ(3, wait(held.second, sc(0)));
    EXPECT_TRUE(has_leaf(sc(0), "a.txt"));
    EXPECT_EQ(3, apply(add_item("vb", "ob", root(0), "b.txt", 11)));
    EXPECT_TRUE(has_leaf(sc(0), "b.txt"));
    return;
  }
  EXPECT_EQ(1u, server().items(sc(0)).size());  // the root only
  EXPECT_EQ(3, apply(add_item("vb", "ob", root(0), "b.txt", 11)));
  EXPECT_TRUE(has_leaf(sc(0), "b.txt"));
  EXPECT_FALSE(has_leaf(sc(0), "a.txt"));
}

// No fixture is used, because the data directory has to outlive several servers. It is declared
// first and so is removed last.
TEST(TransactionsRestart, IndexSurvivesARestartOnTheSameDirectory) {
  iiface_test::TempDir dir;
  std::string data = dir.path() + "/server";
  iiface_test::ShareConfig share;
  {
    // The inner block ends the first server before the next one opens the same directory. Waiting
    // for status 3 inside it makes sure that the file is in the index by then.
    iiface_test::RefServer ref(data, {share});
    httplib::Client c("127.0.0.1", ref.port());
    auto res = c.Post("/index/12/transactions?job_type=28",
                      add_item("v1", "o1", iiface_server::Store::root_guid(12), "kept.txt", 10).str(), "text/plain");
    ASSERT_TRUE(res);
    std::string id = ServerTest::value_of(res->body, "trans_id");
    auto w = c.Get("/index/12/transactions/" + id + "/wait?timeout_ms=30000");
    ASSERT_TRUE(w);
    ASSERT_EQ("3", ServerTest::value_of(w->body, "status"));
  }
  {
    iiface_test::RefServer again(data, {share});
    auto items = again.server().items(12);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ("/5/kept.txt", items[1].full_path);
  }
  // Only the configuration changes; no line is sent. The stored paths began with "/5", so the
  // server has to rewrite the root and everything below it when it opens the directory.
  share.sync_folder = 6;  // the configuration moved the share's content root
  iiface_test::RefServer moved(data, {share});
  auto items = moved.server().items(12);
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ("/6", items[0].full_path);
  EXPECT_EQ("/6/kept.txt", items[1].full_path);
}

// Collect files that fill the write-ahead log have it copied back into the database while they keep
// coming, well before the log is long enough for the writer to do so in a commit (the database file
// grows while the log is still shorter than that), and a restart holds every item.
TEST(TransactionsRestart, TheLogIsCopiedBackWhileFilesKeepComing) {
  if (iiface_test::pg_store_wanted()) GTEST_SKIP() << "the write-ahead log is the SQLite store's";
  iiface_test::TempDir dir;
  const std::string data = dir.path() + "/server", db = data + "/index.db";
  iiface_test::ShareConfig share;
  const std::string root = iiface_server::Store::root_guid(share.subclient_id), name(200, 'n');
  auto size_of = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  };
  constexpr off_t kShortOfTheWritersCheckpoint = 40 << 20;  // it comes at 64 MiB
  size_t items = 0;
  {
    iiface_test::RefServer ref(data, {share});
    const off_t empty = size_of(db);
    bool grew = false;
    for (int f = 0; !grew && f < 400 && size_of(db + "-wal") < kShortOfTheWritersCheckpoint; ++f) {
      std::string body;
      for (int k = 0; k < 1000; ++k, ++items)
        body += add_item("v" + std::to_string(items), "o" + std::to_string(items), root, name + std::to_string(items),
                         100).str();
      uint64_t lines = 0;
      ASSERT_EQ("", ref.server().store().apply_collect(share.subclient_id, body, &lines));
      grew = size_of(db) > empty + (1 << 20);
    }
    EXPECT_TRUE(grew) << "the database file stayed at " << size_of(db) << " bytes beside a log of "
                      << size_of(db + "-wal");
  }
  iiface_test::RefServer again(data, {share});
  EXPECT_EQ(again.server().items(share.subclient_id).size(), items + 1);  // and the root
}

}  // namespace
}  // namespace server_test
