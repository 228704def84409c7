// The configuration lookups over a host configuration written for the test.
#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "app_config.h"
#include "net_fixtures.h"

namespace {

// Each section lacks or bends something on purpose. Subclient 12 is complete; 13 has no client_id,
// no host name and no final slash in its address; 14 has a web server client id above 4294967295,
// the 32-bit maximum. Client 3 has no mangled name.
constexpr char kConfig[] =
    "[subclient.12]\n"
    "client_id = 34\n"
    "web_server_client_id = 2\n"
    "web_server_host_name = idx01\n"
    "webserver_url = http://127.0.0.1:8080/\n"
    "[subclient.13]\n"
    "web_server_client_id = 2\n"
    "webserver_url = http://idx02:8080/ws\n"
    "[subclient.14]\n"
    "client_id = 35\n"
    "web_server_client_id = 9999999999\n"
    "webserver_url = http://idx03/\n"
    "[client.2]\n"
    "jobresults_dir = /var/jobresults\n"
    "mangled_host_name = idx01_mangled\n"
    "[client.3]\n"
    "jobresults_dir = /var/other\n";

class AppConfigTest : public ::testing::Test {
 protected:
  // A fixture member, so the configuration is in place before each test body runs and each test
  // gets its own.
  host_test::HostConfigFile config_{kConfig};
};

// The two client ids differ, 34 for the subclient's own client and 2 for its web server, so mixing
// up the keys would show.
TEST_F(AppConfigTest, SubclientLeadsToItsClientAndWebServer) {
  ApplicationId app(2, 12);
  ApplicationClient* client = app.getClient(nullptr);
  ASSERT_NE(client, nullptr);
  unsigned long client_id = 0;
  EXPECT_EQ(client->getClientId(client_id, 0), 0);
  EXPECT_EQ(client_id, 34u);

  Subclient* subclient = app.getSubclient(nullptr);
  ASSERT_NE(subclient, nullptr);
  int web_client = 0;
  std::string host, url;
  EXPECT_EQ(subclient->getTesselWebServerDetails(web_client, host, url, nullptr), 0);
  EXPECT_EQ(web_client, 2);
  EXPECT_EQ(host, "idx01");
  EXPECT_EQ(url, "http://127.0.0.1:8080/");
}

TEST_F(AppConfigTest, IncompleteSubclientSections) {
  // No client_id: the subclient exists, its client does not; the address gains its delimiter.
  ApplicationId no_client(2, 13);
  EXPECT_EQ(no_client.getClient(nullptr), nullptr);
  ASSERT_NE(no_client.getSubclient(nullptr), nullptr);
  int web_client = 0;
  // The old value proves that a missing host name clears the output rather than leaving it alone.
  std::string host = "stale", url;
  EXPECT_EQ(no_client.getSubclient(nullptr)->getTesselWebServerDetails(web_client, host, url, nullptr), 0);
  EXPECT_EQ(host, "");
  EXPECT_EQ(url, "http://idx02:8080/ws/");

  // A web server client id beyond 32 bits is refused, not truncated.
  ApplicationId too_big(2, 14);
  ASSERT_NE(too_big.getSubclient(nullptr), nullptr);
  // Cut to 32 bits, 9999999999 would become 1410065407, a positive number that looks like a valid
  // id.
  EXPECT_EQ(too_big.getSubclient(nullptr)->getTesselWebServerDetails(web_client, host, url, nullptr), EINVAL);

  // An unknown subclient, or another kind of id, yields nothing.
  struct {
    // Id 12 does have a section, so in the second pair only the kind can be the cause.
    unsigned long kind, id;
  } absent[] = {{2, 99}, {1, 12}};
  for (const auto& a : absent) {
    ApplicationId app(a.kind, a.id);
    EXPECT_EQ(app.getClient(nullptr), nullptr);
    EXPECT_EQ(app.getSubclient(nullptr), nullptr);
  }
}

TEST_F(AppConfigTest, WebServerDetailsNeedIdAndAddress) {
  // Built directly, without ApplicationId, so the missing section shows up as ENOENT from the
  // lookup instead of a null pointer.
  Subclient unknown(99);
  int web_client = 0;
  std::string host, url;
  EXPECT_EQ(unknown.getTesselWebServerDetails(web_client, host, url, nullptr), ENOENT);
}

TEST_F(AppConfigTest, ClientDirectoriesAndNames) {
  struct Case {
    unsigned long long client;
    int dir_ret;
    const char* dir;
    int name_ret;
    const char* name;
  } cases[] = {
      {2, 0, "/var/jobresults", 0, "idx01_mangled"},
      {3, 0, "/var/other", ENOENT, ""},
      {77, ENOENT, "", ENOENT, ""},
  };
  // Client 3 shows that the two lookups fail independently: its directory is found while its name
  // gives ENOENT. On failure the output strings are empty.
  for (const Case& c : cases) {
    SCOPED_TRACE("client " + std::to_string(c.client));
    RKClient client(c.client);
    std::string dir, name;
    EXPECT_EQ(client.getJobResultsDir(dir, 0), c.dir_ret);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(client.getMangledHostName(name, 0), c.name_ret);
    EXPECT_EQ(name, c.name);
  }
}

}  // namespace
