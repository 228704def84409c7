// The collect-transaction handler against a small loopback index server that follows the
// transaction protocol and answers as each test scripts it.
#include <errno.h>

#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect_handler.h"
#include "fault_seam.h"
#include "net_fixtures.h"

namespace {

constexpr unsigned long kSubclient = 12;
// Length of one wait request, far below the 2000 ms limit configured in the fixture. The handler
// passes it on as timeout_ms.
constexpr int kPollMs = 50;

// The scripted index server. All fields are guarded by mu (handlers run on server threads).
struct ScriptedIndex {
  std::mutex mu;
  int submit_http = 200;            // 409 answers "result=3021"
  std::string submit_answer = "trans_id=T1\nstatus=1\n";
  std::deque<int> wait_statuses;    // answered in turn; the last one repeats
  std::vector<std::string> bodies;  // submitted bodies
  std::string job_type;
  std::vector<std::string> waits;   // "<id>?timeout_ms=<n>" of every wait
  std::vector<std::string> closed;

  // Registers the four routes of the protocol. The lambdas keep a pointer to this object, so it
  // must not move once they are installed.
  void Install(httplib::Server& server) {
    const std::string base = "/index/" + std::to_string(kSubclient) + "/transactions";
    server.Post(base, [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      bodies.push_back(req.body);
      job_type = req.get_param_value("job_type");
      res.status = submit_http;
      if (submit_http == 409)
        res.set_content("result=3021\ntrans_id=T0\n", "text/plain");
      else
        res.set_content(submit_answer, "text/plain");
    });
    // The pattern takes one path segment as the transaction id. The server answers at once instead
    // of holding the request for timeout_ms.
    server.Get(base + "/([^/]+)/wait", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      waits.push_back(req.matches[1].str() + "?timeout_ms=" + req.get_param_value("timeout_ms"));
      // With {1, 2, 3} the first three waits answer 1, 2 and 3, and later ones keep answering 3,
      // because the last entry is not popped. An empty script answers 2.
      int status = wait_statuses.empty() ? 2 : wait_statuses.front();
      if (wait_statuses.size() > 1) wait_statuses.pop_front();
      res.set_content("trans_id=" + req.matches[1].str() + "\nstatus=" + std::to_string(status) + "\n",
                      "text/plain");
    });
    // A fixed answer that touches no field, so it takes no lock.
    server.Get(base + "/last", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("trans_id=T9\nstatus=2\n", "text/plain");
    });
    server.Post(base + "/([^/]+)/close", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      // Only the ids this server hands out as usable are known. Others get 404 and are not
      // recorded in closed.
      if (req.matches[1] != "T9" && req.matches[1] != "T1") {
        res.status = 404;
        return;
      }
      closed.push_back(req.matches[1]);
      res.set_content("status=2\n", "text/plain");
    });
  }
};

class CollectHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The routes are installed before Start so that the first request already finds them.
    index_.Install(http_.server());
    http_.Start();
  }
  // Faults are armed through free functions, not on a handler, so they could outlive the test that
  // set them. TearDown also runs after a failed ASSERT.
  void TearDown() override { fault_seam::Disarm(); }

  // Takes the address as a parameter so that a test can aim at a port where nobody listens.
  std::unique_ptr<CTesselCollectHandler> handler_for(const std::string& webserver_url) {
    auto h = std::make_unique<CTesselCollectHandler>(0, kSubclient, "idx01_mangled", webserver_url, "", nullptr,
                                                     34, "fs01", "/var/jobresults");
    h->SetLogLevel(2);
    return h;
  }
  std::unique_ptr<CTesselCollectHandler> handler() { return handler_for(http_.base_url()); }

  // Writes a collect file with the given content into the test's directory.
  std::string collect_file(const std::string& name, const std::string& content) {
    std::string path = config_.dir() + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. Writing a std::string keeps embedded zero bytes.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  CZoError submit(CTesselCollectHandler& h, const std::vector<std::string>& files,
                  App::ProcessingStatus& status) {
    return h.SubmitNewTransaction(status, EScanJobType_NFS_INDEX, files, false);
  }
  // Uses the same job type as submit, and a non-error result alone does not mean success: the
  // outcome is in status.
  CZoError wait(CTesselCollectHandler& h, App::ProcessingStatus& status) {
    return h.WaitForTransaction(status, true, nullptr, nullptr, kPollMs, EScanJobType_NFS_INDEX);
  }

  // Sets the overall limit that WaitGivesUpAtTheConfiguredLimit runs into, so that test takes
  // about two seconds.
  host_test::HostConfigFile config_{"transaction_wait_ms = 2000\n"};
  host_test::LoopbackHttp http_;
  ScriptedIndex index_;
};

TEST_F(CollectHandlerTest, SubmitSendsTheFilesConcatenatedAndWaitEndsAtCompletion) {
  // The explicit length is needed because the text contains a zero byte, where a plain C string
  // would end.
  std::string binary("line one\n\0\xff tail\n", 16);
  std::vector<std::string> files = {collect_file("a.rkf", binary), collect_file("b.rkf", "line two\n")};
  index_.wait_statuses = {1, 2, 3};
  auto h = handler();
  App::ProcessingStatus status = App::ProcessingStatus_UNKNOWN;
  CZoError err = submit(*h, files, status);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(status, App::ProcessingStatus_QUEUED);

  err = wait(*h, status);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(status, App::ProcessingStatus_COMPLETED);

  std::lock_guard<std::mutex> lock(index_.mu);
  ASSERT_EQ(index_.bodies.size(), 1u);
  // The files must arrive byte for byte, in the order given and with nothing added between them.
  EXPECT_EQ(index_.bodies[0], binary + "line two\n");
  EXPECT_EQ(index_.job_type, "28");
  std::string one_wait = "T1?timeout_ms=" + std::to_string(kPollMs);
  // One request per scripted status: the handler polls on at 1 and 2 and stops at 3, so there is
  // no fourth wait.
  EXPECT_EQ(index_.waits, std::vector<std::string>({one_wait, one_wait, one_wait}));
}

TEST_F(CollectHandlerTest, FailedTransactionIsAStatusNotAnError) {
  index_.wait_statuses = {4};
  auto h = handler();
  App::ProcessingStatus status;
  ASSERT_FALSE(submit(*h, {collect_file("a.rkf", "x\n")}, status).IsError());
  CZoError err = wait(*h, status);
  // The call itself worked, so the error object stays clear and the server's status 4 is reported
  // through status.
  EXPECT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(status, App::ProcessingStatus_FAILED);
  // The transaction is over: there is nothing left to wait for.
  EXPECT_EQ(FXErrorUtil::GetErrNo(wait(*h, status)), EINVAL);
}

TEST_F(CollectHandlerTest, OpenTransactionIsResult3021) {
  index_.submit_http = 409;
  auto h = handler();
  App::ProcessingStatus status;
  CZoError err = submit(*h, {collect_file("a.rkf", "x\n")}, status);
  ASSERT_TRUE(err.IsError());
  // The same error answers both questions: the result code 3021 from the body and EBUSY as its
  // errno. Callers may test either.
  EXPECT_TRUE(FXErrorUtil::IsRKResult(err, kRkResultTransactionOpen));
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), EBUSY);
}

// The cases cover a failing HTTP status and two answers that arrive with 200 but cannot be used.
// All of them become EIO.
TEST_F(CollectHandlerTest, UnusableSubmissionAnswersAreErrors) {
  struct Case {
    const char* what;
    int http;
    std::string answer;
  } cases[] = {
      {"server error", 500, ""},
      {"no transaction id", 200, "status=1\n"},
      {"status outside the enumeration", 200, "trans_id=T1\nstatus=17\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The lock must end with this block. The server's handler takes the same mutex, so holding
      // it during submit would block the answer the handler is waiting for.
      std::lock_guard<std::mutex> lock(index_.mu);
      index_.submit_http = c.http;
      index_.submit_answer = c.answer;
    }
    auto h = handler();
    App::ProcessingStatus status;
    CZoError err = submit(*h, {collect_file("a.rkf", "x\n")}, status);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), EIO);
    // A caller must be able to tell these failures from a transaction that is still open.
    EXPECT_FALSE(FXErrorUtil::IsRKResult(err, kRkResultTransactionOpen));
  }
}

TEST_F(CollectHandlerTest, WaitGivesUpAtTheConfiguredLimit) {
  index_.wait_statuses = {2};  // running for ever
  auto h = handler();
  App::ProcessingStatus status;
  ASSERT_FALSE(submit(*h, {collect_file("a.rkf", "x\n")}, status).IsError());
  CZoError err = wait(*h, status);
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), ETIMEDOUT);
  // On a timeout the caller still receives the last status the server reported, beside the error.
  EXPECT_EQ(status, App::ProcessingStatus_RUNNING);
}

TEST_F(CollectHandlerTest, QueryLastAndClose) {
  auto h = handler();
  std::string id;
  App::ProcessingStatus status = App::ProcessingStatus_UNKNOWN;
  // Works on a fresh handler that has submitted nothing, so the id comes from the server.
  CZoError err = h->QueryLastTransaction(id, status, nullptr);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(id, "T9");
  EXPECT_EQ(status, App::ProcessingStatus_RUNNING);
  EXPECT_FALSE(h->CloseTransaction(id).IsError());
  // The server's 404 for an unknown id is turned into ENOENT.
  EXPECT_EQ(FXErrorUtil::GetErrNo(h->CloseTransaction("T404")), ENOENT);
  std::lock_guard<std::mutex> lock(index_.mu);
  // Only T9 was closed: the refused id left no trace.
  EXPECT_EQ(index_.closed, std::vector<std::string>({"T9"}));
}

TEST_F(CollectHandlerTest, TransportFailuresCarryTheirErrno) {
  std::string file = collect_file("a.rkf", "x\n");
  std::string closed_url = "http://127.0.0.1:" + std::to_string(host_test::ClosedPort()) + "/";
  App::ProcessingStatus status;

  CZoError refused = submit(*handler_for(closed_url), {file}, status);
  ASSERT_TRUE(refused.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(refused), ECONNREFUSED);
  // The address in the message lets a reader of the error see which server was tried.
  EXPECT_NE(refused.AsString().find(closed_url), std::string::npos) << refused.AsString();

  fault_seam::ArmError(fault_seam::Op::kHttp, 1, EIO, "/transactions");
  CZoError injected = submit(*handler(), {file}, status);
  EXPECT_EQ(FXErrorUtil::GetErrNo(injected), EIO);
  // Proves that the EIO came from the armed fault and not from some real failure.
  EXPECT_EQ(fault_seam::FiredCount(), 1);

  // The server is reachable here, so ENOENT can only come from the missing collect file.
  CZoError missing = submit(*handler(), {config_.dir() + "/no_such.rkf"}, status);
  EXPECT_EQ(FXErrorUtil::GetErrNo(missing), ENOENT);
  std::lock_guard<std::mutex> lock(index_.mu);
  // None of the three submissions reached the server: the port was closed, the fault struck before
  // the request arrived, and the missing file stopped the last one.
  EXPECT_TRUE(index_.bodies.empty());
}

}  // namespace
