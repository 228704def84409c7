// One server per data directory and per port, in process: a second Server::Start on a directory or
// a port that a running server holds fails with the reason, and works again once that one is gone.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "pg_cluster.h"
#include "server_fixture.h"

namespace server_test {
namespace {

// The job results path lies beside the data directories, so starts on different data directories
// can share one configuration.
iiface_server::ServerConfig config_in(const std::string& dir) {
  return iiface_server::ServerConfig::Default(dir + "/jobresults");
}

// Port 0 lets the system pick a free port, so a start that is meant to fail on the data directory
// cannot fail on the port instead.
iiface_server::ServerOptions options_for(const std::string& data_dir, int port = 0) {
  iiface_server::ServerOptions options;
  options.data_dir = data_dir;
  options.port = port;
  options.store = iiface_test::test_store_for(data_dir);
  return options;
}

// Returns the transaction's final status, 3 when it was applied, or -1 when a request got no
// answer or one other than 200. Each call makes its own client and so a new connection, which the
// port test relies on.
int apply_over_http(int port, const std::string& body) {
  httplib::Client c("127.0.0.1", port);
  // The client must outlast the 30 s the server may hold the wait request below, or a slow
  // transaction would look like a lost connection.
  c.set_read_timeout(60, 0);
  auto sub = c.Post("/index/12/transactions?job_type=28", body, "application/octet-stream");
  if (!sub || sub->status != 200) return -1;
  std::string id = ServerTest::value_of(sub->body, "trans_id");
  auto w = c.Get("/index/12/transactions/" + id + "/wait?timeout_ms=30000");
  if (!w || w->status != 200) return -1;
  return std::stoi(ServerTest::value_of(w->body, "status"));
}

TEST(Instance, ASecondServerOnTheSameDataDirectoryIsRefusedUntilTheFirstIsGone) {
  iiface_test::TempDir dir;
  const std::string data = dir.path() + "/data";
  // Held by pointer so that the test can destroy the first server midway and start another on its
  // directory.
  auto first = std::make_unique<iiface_test::RefServer>(data, std::vector<iiface_test::ShareConfig>{{}});

  std::string error;
  iiface_server::StartFailure failure = iiface_server::StartFailure::kNone;
  auto second = iiface_server::Server::Start(config_in(dir.path()), options_for(data), &error, &failure);
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(iiface_server::StartFailure::kDataDirInUse, failure);
  EXPECT_NE(std::string::npos, error.find("[" + data + "] is in use by another server")) << error;
  EXPECT_NE(std::string::npos, error.find(iiface_server::DataDirLock::path_in(data))) << error;
  // Both servers run in this process, so the holder named is the test itself. The lock must
  // therefore also exclude a second holder within one process, which a POSIX fcntl record lock
  // would not do.
  EXPECT_NE(std::string::npos, error.find("process " + std::to_string(getpid()))) << error;
  // The fixture reports the same refusal by throwing from its constructor.
  EXPECT_THROW(iiface_test::RefServer(data, {iiface_test::ShareConfig{}}), std::runtime_error);

  // The refused start left the first server's index alone.
  EXPECT_EQ(3, apply_over_http(first->port(), add_item("v1", "o1", iiface_server::Store::root_guid(12), "kept.txt", 10)));
  first.reset();  // releases the lock once the store is closed

  second = iiface_server::Server::Start(config_in(dir.path()), options_for(data), &error, &failure);
  ASSERT_NE(nullptr, second) << error;
  // The variable still held kDataDirInUse from the refused start, so a successful start has to set
  // it back to kNone.
  EXPECT_EQ(iiface_server::StartFailure::kNone, failure);
  auto items = second->items(12);
  // The two items are the share's root, which comes first, and kept.txt, written through the first
  // server.
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ("/5/kept.txt", items[1].full_path);
}

TEST(Instance, TheLockFileNamesItsHolder) {
  iiface_test::TempDir dir;
  const std::string data = dir.path() + "/data";
  iiface_test::RefServer server(data, {iiface_test::ShareConfig{}});
  std::stringstream text;
  text << std::ifstream(iiface_server::DataDirLock::path_in(data)).rdbuf();
  // The file is read while the server runs and must hold the process number and a newline, nothing
  // more.
  EXPECT_EQ(std::to_string(getpid()) + "\n", text.str());
}

TEST(Instance, ASecondServerOnTheSamePortIsRefused) {
  iiface_test::TempDir dir;
  iiface_test::RefServer first(dir.path() + "/one", {iiface_test::ShareConfig{}});

  std::string error;
  iiface_server::StartFailure failure = iiface_server::StartFailure::kNone;
  // The data directories differ, so the port is the only thing the two servers can collide on.
  auto second =
      iiface_server::Server::Start(config_in(dir.path()), options_for(dir.path() + "/two", first.port()), &error, &failure);
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(iiface_server::StartFailure::kCannotListen, failure);
  EXPECT_NE(std::string::npos, error.find("cannot listen on 127.0.0.1:" + std::to_string(first.port()))) << error;
  EXPECT_NE(std::string::npos, error.find("in use")) << error;

  // Every connection still reaches the first server.
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(3, apply_over_http(first.port(), add_item("v" + std::to_string(k), "o" + std::to_string(k),
                                                        iiface_server::Store::root_guid(12), "f" + std::to_string(k), 10)));
  // Eight files and the root make nine. If a second listener shared the port, some of the eight
  // deliveries would have gone to its index and be missing here.
  EXPECT_EQ(9u, first.server().items(12).size());

  // The refused server's own directory was not locked by it.
  auto other = iiface_server::Server::Start(config_in(dir.path()), options_for(dir.path() + "/two"), &error, &failure);
  // This start uses the refused server's directory with a free port; a lock left behind by the
  // failed start would make it fail.
  EXPECT_NE(nullptr, other) << error;
}

// A restart takes the same port again at once, connections of the earlier run notwithstanding.
TEST(Instance, ARestartOnTheSameDirectoryAndPortServes) {
  iiface_test::TempDir dir;
  iiface_test::RefServer server(dir.path() + "/data", {iiface_test::ShareConfig{}});
  const int port = server.port();
  EXPECT_EQ(3, apply_over_http(port, add_item("v1", "o1", iiface_server::Store::root_guid(12), "a.txt", 10)));
  // This restart is called on a running server, the one further down after an explicit stop; both
  // must come back on the same data.
  server.restart();
  EXPECT_EQ(port, server.port());
  EXPECT_EQ(3, apply_over_http(port, add_item("v2", "o2", iiface_server::Store::root_guid(12), "b.txt", 11)));
  server.stop();
  server.restart();
  // The root, a.txt and b.txt: each file was delivered in a different run, so both have survived
  // the restarts.
  EXPECT_EQ(3u, server.server().items(12).size());
}

}  // namespace
}  // namespace server_test
