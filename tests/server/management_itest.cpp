// The management operations through the host's own channels (XMLHandler, App_ExecuteSP), read
// back along the field chain the library walks.
#include "mgmt_channel.h"
#include "server_test_util.h"

namespace server_test {
namespace {

using iiface_test::ShareConfig;

// Sends management requests through the host's channels to a reference server with two shares and
// checks what comes back. Each helper of the fixture builds a request message, serializes it to
// XML, passes it to a channel, then parses the reply and follows its nested fields to a few plain
// values that the tests compare. The second share has values of its own, so an answer taken from
// the wrong share shows up. The lookups link up: client 34 leads to index server client 2, which
// leads to cloud id 7.
ShareConfig second_share() {
  ShareConfig s;
  s.subclient_id = 40;
  s.client_id = 41;
  s.sync_folder = 0;
  s.user = "other";
  s.cloud_id = 9;
  s.server_kind = 5;
  s.web_server_client_id = 42;
  return s;
}

// Starts the server with both shares and installs the host configuration before a test body runs,
// since the channel calls are given no server address of their own.
class ManagementTest : public ::testing::Test {
 protected:
  ManagementTest() : ref_({ShareConfig{}, second_share()}) {
    ref_.install_host_config(dir_.path() + "/host.ini");
  }

  // Client properties of client_id: the index server's client id and the user, or -1/"" where
  // the chain ends; clients = number of clients listed.
  struct Properties {
    int rc = 0;
    size_t clients = 0;
    long long index_server = -1;
    std::string user;
  };
  // Asks for one client and reads the reply down to its index server and first user. On a non-zero
  // rc the other members keep their defaults, so a test must check rc before it trusts them.
  Properties client_properties(long long client_id) {
    App::GetClientPropertiesRequest req;
    // Passing true creates the nested message when it is absent, which building a request needs.
    // The reading code passes false and checks for null instead.
    CNMessageBase* r = nested<App::ClientEntityList>(req, msgf::kClientPropsReqEntities, true);
    RkEntities::GenericEntity g;
    set_int(g, msgf::kGenericEntityClientId, client_id);
    set_int(g, msgf::kGenericEntityKind, 3);
    list_of<RkEntities::GenericEntity>(*r, msgf::kClientEntityListEntities).push_back(g);
    std::string xml, error;
    req.serialize(xml, false);
    Properties p;
    // xml goes in as the request and comes back holding the reply, which is why the same string is
    // parsed below.
    p.rc = XMLHandler().handleXMLReq(1, msgf::kOpClientProperties, xml, error, "", 0);
    if (p.rc != 0) return p;
    App::GetClientPropertiesResponse resp;
    EXPECT_EQ(0, resp.unserialize(xml));
    auto& clients = list_of<App::ClientInfo>(resp, msgf::kClientPropsRespClients);
    p.clients = clients.size();
    // An unknown client arrives here with rc 0 and an empty list; without this return, clients[0]
    // would read past the end.
    if (clients.empty()) return p;
    CNMessageBase* c = chain(clients[0]);
    if (!c) return p;
    if (CNMessageBase* d = nested<RkEntities::ClientEntity>(*c, msgf::kAssociationIndexServer, false))
      p.index_server = get_int(*d, msgf::kClientEntityClientId);
    auto& users = list_of<App::UserCapability>(*c, msgf::kAssociationUsers);
    if (!users.empty())
      if (CNMessageBase* u = nested<RkEntities::UserEntity>(users[0], msgf::kUserCapabilityUser, false))
        p.user = get_str(*u, msgf::kUserEntityName);
    return p;
  }
  // Goes down three levels, from client properties through indexing settings to the index server
  // association, and gives null as soon as one is missing.
  static CNMessageBase* chain(CNMessageBase& e) {
    CNMessageBase* a = nested<App::ClientProps>(e, msgf::kClientInfoProps, false);
    CNMessageBase* b = a ? nested<App::IndexingSettings>(*a, msgf::kClientPropsIndexing, false) : nullptr;
    return b ? nested<App::IndexServerAssociation>(*b, msgf::kIndexingSettingsAssociation, false) : nullptr;
  }

  // Index servers of a web server client: (cloud id, kind) of each.
  std::vector<std::pair<long long, long long>> index_servers(long long client_id, int* rc) {
    EVGui::AnalyticsEngineClientID req;
    set_int(*nested<RkEntities::ClientEntity>(req, msgf::kAnalyticsClientIdEntity, true), msgf::kClientEntityClientId, client_id);
    set_str(req, msgf::kAnalyticsClientIdPurpose, "NFS Index");
    std::string xml, response;
    req.serialize(xml, false);
    std::vector<std::pair<long long, long long>> out;
    *rc = App_ExecuteSP().executeStoredProcedure(msgf::kOpIndexServerOfClient, xml, response, nullptr);
    // A failure also returns an empty list, so only rc tells it apart from a client without index
    // servers.
    if (*rc != 0) return out;
    EVGui::IndexServerList list;
    EXPECT_EQ(0, list.unserialize(response));
    for (EVGui::AnalyticsEngine& x : list_of<EVGui::AnalyticsEngine>(list, msgf::kIndexServerListServers))
      out.emplace_back(get_int(x, msgf::kAnalyticsEngineCloudId), get_int(x, msgf::kAnalyticsEngineKind));
    return out;
  }

  // Sync folder numbers of a user.
  std::vector<long long> sync_folders(const std::string& user, int* rc) {
    App::GetSyncWebFolderReq req;
    set_int(req, msgf::kSyncFolderReqFlag, 1);
    RkEntities::UserEntity u;
    set_str(u, msgf::kUserEntityName, user);
    const FieldAddr& a = msgf::kSyncFolderReqUser;
    // The user is built as an object of its own and attached by its field address; u stays in
    // scope until the request has been serialized.
    req.setObjectAccessor(&u, a.f1, a.f2, a.cls, a.fid);
    std::string xml, response;
    req.serialize(xml, false);
    std::vector<long long> out;
    *rc = App_ExecuteSP().executeStoredProcedure(msgf::kOpSyncWebFolder, xml, response, nullptr);
    if (*rc != 0) return out;
    App::GetSyncWebFolderResp resp;
    EXPECT_EQ(0, resp.unserialize(response));
    for (App::SyncWebFolderInfo& s : list_of<App::SyncWebFolderInfo>(resp, msgf::kSyncFolderRespFolders))
      if (CNMessageBase* n = nested<RkEntities::FolderEntity>(s, msgf::kSyncFolderInfoFolder, false))
        out.push_back(get_int(*n, msgf::kFolderEntityNumber));
    return out;
  }

  // Declared before ref_, so the directory exists before the server starts and is removed only
  // after the server is gone.
  iiface_test::TempDir dir_;
  iiface_test::RefServer ref_;
};

TEST_F(ManagementTest, ClientPropertiesNameTheIndexServerAndTheUser) {
  Properties p = client_properties(34);
  ASSERT_EQ(0, p.rc);
  EXPECT_EQ(1u, p.clients);
  EXPECT_EQ(2, p.index_server);
  EXPECT_EQ("nfsuser", p.user);
  Properties q = client_properties(41);
  // The second share's web server client; the first share gives 2 in the same place.
  EXPECT_EQ(42, q.index_server);
  EXPECT_EQ("other", q.user);
}

TEST_F(ManagementTest, UnknownClientGetsAnEmptyClientList) {
  Properties p = client_properties(99);
  ASSERT_EQ(0, p.rc);
  EXPECT_EQ(0u, p.clients);
}

TEST_F(ManagementTest, IndexServerListGivesCloudIdAndKind) {
  int rc = -1;
  using Servers = std::vector<std::pair<long long, long long>>;
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ((Servers{{7, 1}}), index_servers(2, &rc));
  EXPECT_EQ(0, rc);
  EXPECT_EQ((Servers{{9, 5}}), index_servers(42, &rc));
  EXPECT_EQ(Servers{}, index_servers(77, &rc));  // unknown: no index server listed
  EXPECT_EQ(0, rc);
}

TEST_F(ManagementTest, SyncFolderOfTheUser) {
  int rc = -1;
  // Braces make a list with the single element 5, not five zeros. Likewise {0} below is one folder
  // numbered 0, while {} is no folder at all.
  EXPECT_EQ(std::vector<long long>{5}, sync_folders("nfsuser", &rc));
  EXPECT_EQ(0, rc);
  EXPECT_EQ(std::vector<long long>{0}, sync_folders("other", &rc));  // folder 0 is a folder
  EXPECT_EQ(std::vector<long long>{}, sync_folders("", &rc));        // no user: no folder
  EXPECT_EQ(std::vector<long long>{}, sync_folders("nobody", &rc));
  EXPECT_EQ(0, rc);
}

TEST_F(ManagementTest, UnreadableRequestsAndUnknownOperationsFail) {
  std::string response;
  // The XML breaks off inside an attribute, so the request cannot be parsed at all.
  EXPECT_EQ(400, App_ExecuteSP().executeStoredProcedure(msgf::kOpSyncWebFolder, "<msg family=", response, nullptr));
  // This message is well formed, so the refusal comes from the operation number.
  EXPECT_EQ(400, App_ExecuteSP().executeStoredProcedure(12345, "<msg family=\"30\" type=\"401\"/>", response, nullptr));
  // The client-properties operation is served on the XML channel only.
  EXPECT_EQ(400, App_ExecuteSP().executeStoredProcedure(msgf::kOpClientProperties, "<msg/>", response, nullptr));
  // The document type declares an entity that points to a local file. The request must be refused,
  // and the check for root:, which a passwd file normally contains, makes sure the error text does
  // not carry the file's content.
  std::string xml = "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><msg family=\"30\" type=\"800\">&e;</msg>";
  std::string error;
  EXPECT_EQ(400, XMLHandler().handleXMLReq(1, msgf::kOpClientProperties, xml, error, "", 0));
  EXPECT_EQ(std::string::npos, error.find("root:"));
}

}  // namespace
}  // namespace server_test
