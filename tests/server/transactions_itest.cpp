// Transactions over HTTP: submission, long-poll wait, one open per subclient, query-last, close,
// atomic application of a collect file, and the test controls that make them fail.
#include "server_fixture.h"

namespace server_test {
namespace {

class TransactionsTest : public ServerTest {
 protected:
  std::string root() { return iiface_server::Store::root_guid(share().subclient_id); }
  std::string two_files() {
    return add_dir("vd", "od", root(), "docs", 100).str() + add_item("va", "oa", "od", "a.txt", 101).str();
  }
};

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

TEST_F(TransactionsTest, SecondSubmissionWhileOpenIsRefusedWith3021UntilClosed) {
  auto first = submit(two_files());
  ASSERT_EQ(200, first.first);
  auto second = submit(two_files());
  EXPECT_EQ(409, second.first);
  EXPECT_EQ(first.second, second.second);  // the open one is named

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
  ASSERT_EQ(3, wait(first.second));
  EXPECT_EQ(3, apply(two_files()));
}

TEST_F(TransactionsTest, UnknownTransactionsAndSubclientsAre404) {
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
  ASSERT_EQ(3, apply(body));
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
  };
  ASSERT_EQ(3, apply(good));
  const auto before = server().items(share().subclient_id);
  for (const auto& c : bad) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(4, apply(good + add_item("vz", "oz", root(), "z", 60).str() + c.second));
    auto after = server().items(share().subclient_id);
    ASSERT_EQ(before.size(), after.size());
  }
  // SQL metacharacters are stored as text, not run.
  std::string sql_leaf = "x'); DROP TABLE items; --";
  ASSERT_EQ(3, apply(add_item("vq", "oq", root(), sql_leaf, 70).str()));
  auto items = server().items(share().subclient_id);
  ASSERT_EQ(before.size() + 1, items.size());
  EXPECT_EQ("/5/" + sql_leaf, items.back().full_path);
}

TEST_F(TransactionsTest, ControlsFailRefuseDelayAndDrop) {
  server().controls().fail_transactions(1, 4);
  EXPECT_EQ(4, apply(two_files()));
  EXPECT_EQ(1u, server().items(share().subclient_id).size());  // nothing applied
  EXPECT_EQ(3, apply(two_files()));

  auto c = client();
  auto armed = c.Post("/control/refuse_transactions?count=1", "", "text/plain");
  ASSERT_TRUE(armed);
  EXPECT_EQ("ok\n", armed->body);
  EXPECT_EQ(500, submit(two_files()).first);
  EXPECT_EQ(200, submit("").first);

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
  int status = wait(sub.second, 0, 0);
  EXPECT_TRUE(status >= 1 && status <= 3) << status;
  EXPECT_EQ(3, wait(sub.second));
}

TEST(TransactionsRestart, IndexSurvivesARestartOnTheSameDirectory) {
  iiface_test::TempDir dir;
  std::string data = dir.path() + "/server";
  iiface_test::ShareConfig share;
  {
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
  share.sync_folder = 6;  // the configuration moved the share's content root
  iiface_test::RefServer moved(data, {share});
  auto items = moved.server().items(12);
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ("/6", items[0].full_path);
  EXPECT_EQ("/6/kept.txt", items[1].full_path);
}

}  // namespace
}  // namespace server_test
