// The iiface-server program: starts on a free port, writes a host configuration, serves, stops
// cleanly on SIGTERM and SIGINT, and keeps its index across a restart. Also the test controls'
// refusal of peers that are not loopback, which needs a server listening beyond loopback.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "daemon_runner.h"
#include "server_test_util.h"

namespace server_test {
namespace {


int apply_over_http(int port, const std::string& body) {
  httplib::Client c("127.0.0.1", port);
  auto sub = c.Post("/index/12/transactions?job_type=28", body, "application/octet-stream");
  if (!sub || sub->status != 200) return -1;
  std::string id = sub->body.substr(sub->body.find('=') + 1, sub->body.find('\n') - sub->body.find('=') - 1);
  auto w = c.Get("/index/12/transactions/" + id + "/wait?timeout_ms=30000");
  return w && w->body.find("status=3") != std::string::npos ? 3 : -1;
}

TEST(Daemon, ServesStopsCleanlyAndKeepsItsIndex) {
  iiface_test::TempDir dir;
  std::string data = dir.path() + "/data", host_ini = dir.path() + "/host.ini";
  {
    Daemon d({"--data", data, "--port", "0", "--write-host-config", host_ini});
    std::string port = d.wait_for("port");
    ASSERT_FALSE(port.empty());
    std::stringstream ini;
    ini << std::ifstream(host_ini).rdbuf();
    EXPECT_NE(std::string::npos, ini.str().find("management_url = http://127.0.0.1:" + port + "/"));
    EXPECT_NE(std::string::npos, ini.str().find("[subclient.12]"));
    EXPECT_EQ(3, apply_over_http(std::stoi(port),
                                 add_item("v1", "o1", iiface_server::Store::root_guid(12), "kept.txt", 10).str()));
    EXPECT_EQ(0, d.stop(SIGTERM));
  }
  {
    Daemon d({"--data", data});  // the configuration written at the first start is read again
    ASSERT_FALSE(d.wait_for("port").empty());
    EXPECT_EQ(0, d.stop(SIGINT));
  }
  iiface_test::RefServer again(data, {iiface_test::ShareConfig{}});
  auto items = again.server().items(12);
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ("/5/kept.txt", items[1].full_path);
}

// The command line: --version and --help answer and exit 0; what the parser refuses is one line
// and the usage exit code, never the parser's own numbers; nothing starts.
// A PostgreSQL store that cannot be reached (nothing listens on port 1) is a start that fails:
// exit 1, the reason on one line, nothing listening.
TEST(Daemon, AStoreThatCannotBeReachedExitsWith1) {
#ifndef IIFACE_WITH_PG
  GTEST_SKIP() << "the server was built without libpq: it has no PostgreSQL store";
#endif
  iiface_test::TempDir dir;
  Daemon d({"--data", dir.path() + "/data", "--store", "postgresql://iiface@127.0.0.1:1/none?connect_timeout=5"});
  std::string said = d.all_output();
  EXPECT_EQ(1, d.stop(0)) << said;
  const std::string reason = "iiface-server: cannot connect to the PostgreSQL store: ";
  const size_t at = said.find(reason);
  ASSERT_NE(std::string::npos, at) << said;
  EXPECT_EQ(said.size() - 1, said.find('\n', at)) << said;  // the reason is the last line, and one line
  EXPECT_EQ(std::string::npos, said.find("port=")) << said;
}

TEST(Daemon, ArgumentsAnswerWithTheProjectsExitCodes) {
  iiface_test::TempDir dir;
  const std::string data = dir.path() + "/data";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  } cases[] = {
      {{"--version"}, 0, std::string("iiface-server ") + IIFACE_PROJECT_VERSION + "\n"},
      {{"--help"}, 0, "--write-host-config"},
      {{}, 2, "iiface-server: --data is required (see iiface-server --help)\n"},
      {{"--data", data, "--bogus"}, 2, "--bogus"},
      {{"--data", data, "--port", "70000"}, 2, "--port"},
      {{"--data", data, "--port", "many"}, 2, "--port"},
      {{"--data", data, "--log-level", "8"}, 2, "--log-level"},
      {{"--data", data, "surplus"}, 2, "surplus"},
      {{"--data", data, "--store", data + "/index.db"}, 2, "--store takes a postgresql:// URL"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    Daemon d(c.args);
    std::string said = d.all_output();
    EXPECT_EQ(c.exit_code, d.stop(0)) << joined << said;
    if (c.exit_code == 0 && c.args[0] == "--version") EXPECT_EQ(c.says, said);
    else EXPECT_NE(std::string::npos, said.find(c.says)) << joined << said;
    if (c.exit_code != 0) {
      EXPECT_EQ(0, said.rfind("iiface-server: ", 0)) << said;
      EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
    }
    EXPECT_EQ(std::string::npos, said.find("port=")) << joined << said;
  }
  struct stat st;
  EXPECT_NE(0, stat(data.c_str(), &st)) << "a refused command line made the data directory";
}

TEST(Daemon, RefusesABadConfiguration) {
  iiface_test::TempDir dir;
  std::string config = dir.path() + "/server.ini";
  std::ofstream(config) << "[subclient.12]\nclient_id = 34\nsync_folder = five\n";
  Daemon d({"--data", dir.path() + "/data", "--config", config});
  EXPECT_EQ("", d.wait_for("port"));
  EXPECT_EQ(1, d.stop(0));
}

TEST(Daemon, ASecondDaemonOnTheSameDataDirectoryExitsWith4) {
  iiface_test::TempDir dir;
  std::string data = dir.path() + "/data";
  Daemon first({"--data", data});
  std::string port = first.wait_for("port");
  ASSERT_FALSE(port.empty());

  Daemon second({"--data", data, "--port", "0"});
  std::string said = second.all_output();
  EXPECT_EQ(4, second.stop(SIGTERM));  // exited already; one that serves instead would exit 0
  EXPECT_NE(std::string::npos, said.find("iiface-server: the data directory [" + data + "] is in use by another server"))
      << said;
  EXPECT_NE(std::string::npos, said.find(data + "/server.lock")) << said;
  EXPECT_EQ(std::string::npos, said.find("port=")) << said;

  // The first one serves on; once it is gone, the directory is free.
  EXPECT_EQ(3, apply_over_http(std::stoi(port),
                               add_item("v1", "o1", iiface_server::Store::root_guid(12), "kept.txt", 10).str()));
  EXPECT_EQ(0, first.stop(SIGTERM));
  Daemon third({"--data", data, "--port", port});  // the same port too
  EXPECT_EQ(port, third.wait_for("port"));
  EXPECT_EQ(3, apply_over_http(std::stoi(port),
                               add_item("v2", "o2", iiface_server::Store::root_guid(12), "next.txt", 11).str()));
  EXPECT_EQ(0, third.stop(SIGTERM));
}

TEST(Daemon, ASecondDaemonOnTheSamePortExitsWith5) {
  iiface_test::TempDir dir;
  Daemon first({"--data", dir.path() + "/one"});
  std::string port = first.wait_for("port");
  ASSERT_FALSE(port.empty());

  Daemon second({"--data", dir.path() + "/two", "--port", port});
  std::string said = second.all_output();
  EXPECT_EQ(5, second.stop(SIGTERM));  // exited already; one that serves instead would exit 0
  EXPECT_NE(std::string::npos, said.find("cannot listen on 127.0.0.1:" + port + ": the port is in use")) << said;

  // Every connection is the first one's: a second listener would have taken some.
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(3, apply_over_http(std::stoi(port), add_item("v" + std::to_string(k), "o" + std::to_string(k),
                                                           iiface_server::Store::root_guid(12), "f" + std::to_string(k),
                                                           10).str()));
  EXPECT_EQ(0, first.stop(SIGTERM));
  iiface_test::RefServer index(dir.path() + "/one", {iiface_test::ShareConfig{}});
  EXPECT_EQ(9u, index.server().items(12).size());
}

// A local address that is not loopback, or "" when the machine has none.
std::string non_loopback_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof(text));
    if (std::string(text).rfind("127.", 0) != 0) found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST(Daemon, TestControlsRefusePeersThatAreNotLoopback) {
  std::string address = non_loopback_address();
  if (address.empty()) GTEST_SKIP() << "no address other than loopback on this machine";
  iiface_test::TempDir dir;
  Daemon d({"--data", dir.path() + "/data", "--bind", "0.0.0.0"});
  std::string port = d.wait_for("port");
  ASSERT_FALSE(port.empty());
  httplib::Client remote(address, std::stoi(port));
  auto refused = remote.Post("/control/reset", "", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(403, refused->status);
  httplib::Client local("127.0.0.1", std::stoi(port));
  auto accepted = local.Post("/control/reset", "", "text/plain");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(200, accepted->status);
  EXPECT_EQ(0, d.stop(SIGTERM));
}

}  // namespace
}  // namespace server_test

namespace server_test {
namespace {

// INDEX_IFACE_FAULTS arms the fault seam of a process from outside: the server's own file calls
// fail as armed, and one that cannot be read is said and arms nothing.
TEST(Daemon, FaultsArmedFromTheEnvironmentFailItsFileCalls) {
  struct Case {
    const char* faults;
    const char* says;
    bool starts;
  };
  const Case cases[] = {
      {"mkdir:1:EROFS", "Read-only file system", false},
      {"open:1:EACCES:1:server.lock", "cannot open the lock file", false},
      {"rename:1:EIO:1:server.ini.tmp", "cannot write the default configuration", false},
      {"sync:1:ENOSPC", "No space left on device", false},
      {"bogus", "INDEX_IFACE_FAULTS: cannot read the fault [bogus]; nothing armed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    iiface_test::TempDir dir;
    setenv("INDEX_IFACE_FAULTS", c.faults, 1);
    Daemon d({"--data", dir.path() + "/data"});
    unsetenv("INDEX_IFACE_FAULTS");
    if (c.starts) {
      EXPECT_NE("", d.wait_for("port"));
      EXPECT_EQ(0, d.stop(SIGTERM));
    }
    const std::string out = d.all_output();
    EXPECT_NE(std::string::npos, out.find(c.says)) << out;
    if (!c.starts) {
      EXPECT_EQ(1, d.stop(0)) << out;
    }
  }
}

}  // namespace
}  // namespace server_test
