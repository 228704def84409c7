// The HTTP client pool against a loopback server: answers, refused connections, status codes, the
// fault seam, and every client lent at once.
#include <curl/curl.h>
#include <errno.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "curl_pool.h"
#include "fault_seam.h"
#include "net_fixtures.h"

namespace {

// Counting semaphore: count_ is the number of free slots, Acquire() takes one and blocks while
// there is none, Release() gives one back.
class Semaphore {
 public:
  explicit Semaphore(int count) : count_(count) {}
  void Acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    // The condition is tested again under the lock after each wakeup, so a spurious wakeup, or a
    // slot taken by another thread in between, cannot drive count_ below zero.
    freed_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++count_;
    }
    // Only one slot was freed, so one waiter is enough. Notifying outside the lock spares that
    // waiter from blocking on mu_ straight away.
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int count_;  // guarded by mu_
};

// Each test gets a loopback server whose /search echoes the request body and whose /busy answers
// 503, and sends requests to it with post() on a client popped from a pool. The handlers run on
// the server's threads, which is why the request counter is atomic and the port list has its own
// mutex.
class CurlPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_.server().Post("/search", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      remote_ports_.Add(req.remote_port);
      res.set_content("answer:" + req.body, "text/xml");
    });
    http_.server().Post("/busy", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    http_.Start();
  }
  // An armed fault outlives the test that set it, so it is cleared here even when an ASSERT ended
  // the test early.
  void TearDown() override { fault_seam::Disarm(); }

  // base_url() has to end in a slash: the tests pass "search" and the route is "/search".
  std::string url(const std::string& path) const { return http_.base_url() + path; }

  // One exchange on node; response receives the body.
  static int post(CurlWrapperCacheNode* node, std::string url, std::string request, std::string& response) {
    std::string extra;
    return GetCurlResponse2(node, url, request, extra, response);
  }

  struct Ports {
    std::mutex mu;
    std::vector<int> seen;
    void Add(int port) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(port);
    }
  };

  // This timeout also limits how long PopCurlWrapper() waits for a free client; the last test
  // replaces it with a shorter one.
  host_test::HostConfigFile config_{"http_timeout_ms = 10000\n"};
  host_test::LoopbackHttp http_;
  std::atomic<int> requests_{0};
  Ports remote_ports_;
};

TEST_F(CurlPoolTest, AnswerComesBackAndTheConnectionIsKept) {
  CurlWrapperCache pool(75);
  CurlWrapperCacheNode* node = pool.PopCurlWrapper();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(pool.LentCount(), 1);
  std::string response;
  EXPECT_EQ(post(node, url("search"), "<q/>", response), 200);
  EXPECT_EQ(response, "answer:<q/>");
  EXPECT_EQ(post(node, url("search"), "<r/>", response), 200);
  // The second body replaces the first in response and is not appended to it.
  EXPECT_EQ(response, "answer:<r/>");
  pool.PutCurlWrapper(node, false);
  EXPECT_EQ(pool.LentCount(), 0);
  EXPECT_EQ(pool.FailedReturns(), 0);
  // Both requests came over one connection (same client port).
  ASSERT_EQ(remote_ports_.seen.size(), 2u);
  EXPECT_EQ(remote_ports_.seen[0], remote_ports_.seen[1]);
}

TEST_F(CurlPoolTest, StatusOtherThan200IsNegative) {
  CurlWrapperCache pool(2);
  CurlWrapperCacheNode* node = pool.PopCurlWrapper();
  ASSERT_NE(node, nullptr);
  std::string response = "stale";
  // A status other than 200 comes back as -(1000 + status), so 503 gives -1503 and 404 gives
  // -1404. The offset keeps these apart from negated curl codes, which are small numbers.
  EXPECT_EQ(post(node, url("busy"), "<q/>", response), -1503);
  EXPECT_EQ(post(node, url("no/such/path"), "<q/>", response), -1404);
  EXPECT_EQ(response, "");
  pool.PutCurlWrapper(node, true);
  // Failures are counted per return, not per exchange: two exchanges failed on this client, but it
  // came back once.
  EXPECT_EQ(pool.FailedReturns(), 1);
}

TEST_F(CurlPoolTest, RefusedConnectionFailsAndTheClientIsRenewed) {
  CurlWrapperCache pool(1);
  CurlWrapperCacheNode* node = pool.PopCurlWrapper();
  ASSERT_NE(node, nullptr);
  std::string response;
  std::string closed = "http://127.0.0.1:" + std::to_string(host_test::ClosedPort()) + "/search";
  int ret = post(node, closed, "<q/>", response);
  // A transport failure is the negated curl code, here -7.
  EXPECT_EQ(ret, -static_cast<int>(CURLE_COULDNT_CONNECT));
  pool.PutCurlWrapper(node, true);
  EXPECT_EQ(pool.FailedReturns(), 1);
  EXPECT_EQ(pool.LentCount(), 0);

  // The renewed client (the only one of this pool) works again.
  node = pool.PopCurlWrapper();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(post(node, url("search"), "<q/>", response), 200);
  pool.PutCurlWrapper(node, false);
}

TEST_F(CurlPoolTest, FaultSeamFailsTheExchangeBeforeItIsSent) {
  CurlWrapperCache pool(1);
  CurlWrapperCacheNode* node = pool.PopCurlWrapper();
  ASSERT_NE(node, nullptr);
  // Fails the first exchange whose URL contains /search, and only that one, so the second post()
  // goes through on the same client.
  fault_seam::ArmError(fault_seam::Op::kHttp, 1, ECONNREFUSED, "/search");
  std::string response;
  EXPECT_LT(post(node, url("search"), "<q/>", response), 0);
  EXPECT_EQ(fault_seam::FiredCount(), 1);
  EXPECT_EQ(requests_.load(), 0);
  EXPECT_EQ(post(node, url("search"), "<q/>", response), 200);
  EXPECT_EQ(requests_.load(), 1);
  pool.PutCurlWrapper(node, false);
}

TEST_F(CurlPoolTest, EveryClientLentAtOnceToItsOwnThread) {
  constexpr int kClients = 75;
  CurlWrapperCache pool(kClients);
  std::mutex mu;
  std::condition_variable all_lent;
  int lent = 0;
  bool go = false;
  // The loopback server's listen backlog is short: a few connects at a time, while every client
  // stays lent until its own exchange is done.
  Semaphore slots(4);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      CurlWrapperCacheNode* node = pool.PopCurlWrapper();
      {
        // Hold the client until every thread has one and the pool has been looked at.
        std::unique_lock<std::mutex> lock(mu);
        // A thread counts itself even when its pop gave null, or the main thread would wait
        // forever. all_lent serves two conditions, so notify_one() could wake another worker
        // instead of the main thread.
        if (++lent == kClients) all_lent.notify_all();
        all_lent.wait(lock, [&] { return go; });
      }
      if (!node) return;  // counted as not answered
      std::string response;
      std::string body = "<q n=\"" + std::to_string(i) + "\"/>";
      slots.Acquire();
      // The body carries the thread's own number, so an answer that reached the wrong client would
      // not be counted.
      if (post(node, url("search"), body, response) == 200 && response == "answer:" + body) ++answered;
      slots.Release();
      pool.PutCurlWrapper(node, false);
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    all_lent.wait(lock, [&] { return lent == kClients; });
    // No client can be returned yet, since the workers wait for go, which is set under this same
    // lock.
    EXPECT_EQ(pool.LentCount(), kClients);
    go = true;
  }
  all_lent.notify_all();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients);
  EXPECT_EQ(pool.LentCount(), 0);
}

TEST_F(CurlPoolTest, PopWaitsForAReturnedClientAndGivesUpWhenNoneComes) {
  CurlWrapperCache pool(1);
  CurlWrapperCacheNode* first = pool.PopCurlWrapper();
  ASSERT_NE(first, nullptr);
  CurlWrapperCacheNode* second = nullptr;
  // The waiter may reach its pop before or after the return below; in both orders it has to end up
  // with the same client.
  std::thread waiter([&] { second = pool.PopCurlWrapper(); });
  pool.PutCurlWrapper(first, false);
  waiter.join();
  EXPECT_EQ(second, first);
  // The only client is lent: a further Pop gives up after the configured time.
  {
    host_test::HostConfigFile short_wait("http_timeout_ms = 200\n");
    EXPECT_EQ(pool.PopCurlWrapper(), nullptr);
  }
  pool.PutCurlWrapper(second, false);
  EXPECT_EQ(pool.LentCount(), 0);
}

}  // namespace
