// Discovery of the index server and the content root during init. The management server is the
// reference server seen through a loopback relay that passes every exchange on unchanged, except the
// one answer a case replaces; each failing answer must fail init with its code and leave nothing
// behind, so that init succeeds once the answers are good again.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "canned_http_server.h"
#include "host_config.h"
#include "index_iface_discovery.h"
#include "index_iface_rksearch.h"
#include "log_capture.h"
#include "remote_share.h"

using namespace iiface_test;
using namespace rkmsg;

namespace {

// Drives init, and the lookup it relies on, against a relay in front of the reference server. The
// helpers build serialized answers, a case puts one into the fixture's override table under its
// operation path, and the relay consults that table before it forwards. Init asks for the client
// properties, then the index server list, then the sync folder, so an answer replaced early also
// decides what later requests contain. The relay keeps the last request body per operation, which
// lets a case check what init sent as well as what it stored.
const char kClientProps[] = "/xml/516377915";
const char kCloudId[] = "/sp/223303891";
const char kSyncFolder[] = "/sp/509216237";

std::string text_of(const CNMessageBase& m) {
  std::string xml;
  m.serialize(xml, false);
  return xml;
}

// A client-properties answer with one client whose association may lack its index server or user.
std::string client_props_answer(bool with_server, bool with_user) {
  // The trailing true makes reach create each missing level, so the association is present even
  // when both flags are false. Only the index server or the user is then missing, not the
  // structure around them.
  App::ClientInfo client;
  auto* props = reach<App::ClientProps>(client, msgf::kClientInfoProps, true);
  auto* settings = reach<App::IndexingSettings>(*props, msgf::kClientPropsIndexing, true);
  auto* assoc = reach<App::IndexServerAssociation>(*settings, msgf::kIndexingSettingsAssociation, true);
  if (with_server)
    set_int(*reach<RkEntities::ClientEntity>(*assoc, msgf::kAssociationIndexServer, true),
            msgf::kClientEntityClientId, 34);
  if (with_user) {
    App::UserCapability cap;
    set_str(*reach<RkEntities::UserEntity>(cap, msgf::kUserCapabilityUser, true), msgf::kUserEntityName, "nfsuser");
    list_of<App::UserCapability>(*assoc, msgf::kAssociationUsers, true)->push_back(cap);
  }
  App::GetClientPropertiesResponse resp;
  list_of<App::ClientInfo>(resp, msgf::kClientPropsRespClients, true)->push_back(client);
  return text_of(resp);
}

std::string sync_folder_answer(long long number) {
  App::SyncWebFolderInfo info;
  set_int(*reach<RkEntities::FolderEntity>(info, msgf::kSyncFolderInfoFolder, true), msgf::kFolderEntityNumber,
          number);
  App::GetSyncWebFolderResp resp;
  list_of<App::SyncWebFolderInfo>(resp, msgf::kSyncFolderRespFolders, true)->push_back(info);
  return text_of(resp);
}

// The user name that a sync-folder request asks for.
std::string requested_user(const std::string& request) {
  App::GetSyncWebFolderReq req;
  EXPECT_EQ(0, req.unserialize(request));
  RkEntities::UserEntity* user = reach<RkEntities::UserEntity>(req, msgf::kSyncFolderReqUser, false);
  return user ? get_str(*user, msgf::kUserEntityName) : "<none>";
}

class Discovery : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so the relay already has its address. share_ exists by
  // then but is not initialised until a case calls init, which therefore sees the relay's address.
  void SetUp() override { point_management_at(relay_.base_url()); }

  // The management address of the installed host configuration, replaced.
  void point_management_at(const std::string& url) {
    const std::string path = host_config::Path();
    std::ifstream in(path);
    std::stringstream out;
    // Only a line that starts with management_url is rewritten; the others are copied as they are.
    // The whole file is held in memory before it is opened again with trunc, which empties it.
    for (std::string line; std::getline(in, line);)
      out << (line.rfind("management_url", 0) == 0 ? "management_url = " + url : line) << "\n";
    in.close();
    // The temporary stream is flushed and closed at the end of this statement, so Reload reads the
    // complete file.
    std::ofstream(path, std::ios::trunc) << out.str();
    ASSERT_TRUE(host_config::Reload());
  }

  // Passes every management exchange to the reference server, except the operation at `path`,
  // which gets `reply`.
  void replace_answer(const std::string& path, canned_reply reply) {
    // emplace keeps an entry that already exists, so a second answer for the same path has no
    // effect until overrides_ is cleared.
    overrides_.emplace(path, std::move(reply));
  }
  canned_reply relay(const std::string& path, const std::string& body) {
    // Recorded before the override lookup, so a request that gets a replaced answer can be
    // inspected too.
    seen_[path] = body;
    auto it = overrides_.find(path);
    if (it != overrides_.end()) return it->second;
    httplib::Client real("127.0.0.1", server_.port());
    auto res = real.Post(path.c_str(), body, "text/xml");
    // No HTTP response at all from the reference server becomes an empty 502 answer, so init sees
    // a failed operation.
    return res ? canned_reply(res->body, res->status) : canned_reply("", 502);
  }

  // Nothing that init creates outlives a failed init.
  void expect_released() {
    index_iface_peer peer = share_.peer();
    EXPECT_FALSE(peer.initialized());
    EXPECT_EQ(nullptr, peer.root_props());
    EXPECT_EQ(nullptr, peer.curl_cache());
    EXPECT_EQ(nullptr, peer.collect_handler());
    EXPECT_EQ(nullptr, peer.cl_lock());
    EXPECT_EQ(nullptr, peer.flush_event());
    EXPECT_EQ(nullptr, peer.flush_thread());
    EXPECT_FALSE(peer.journal_open());
    EXPECT_EQ(nullptr, peer.cur_ren_cache());
  }

  // Declaration order matters: config_ takes server_, and the relay's callback uses server_,
  // overrides_ and seen_. Members are destroyed in reverse, so share_ goes first and the relay
  // goes before what its callback touches.
  RefServer server_{{served_share()}};
  HostConfig config_{server_};
  std::map<std::string, canned_reply> overrides_;
  std::map<std::string, std::string> seen_;  // last request body per operation
  CannedHttpServer relay_{[this](const std::string& path, const std::string& body) { return relay(path, body); }};
  RemoteShare share_{server_, served_share()};
};

TEST_F(Discovery, each_failing_management_answer_fails_init_and_releases_everything) {
  struct failure_case {
    const char* label;
    const char* operation;
    canned_reply reply;
    int result;
    const char* logged;
  };
  // The result tells which step failed: 22 for the client properties or the index server, -1 for
  // the sync folder, 2 when the folder is known but its root is not found. The served share's
  // folder is 5, so an answer of 9 is well formed and fails only at that last step.
  const failure_case cases[] = {
      {"client properties refused", kClientProps, {"no", 500}, 22,
       "Failed to run query [App::GetClientPropertiesRequest] err [500 : no] input [<msg"},
      {"client properties unreadable", kClientProps, {"<msg family="}, 22,
       "Error: Failed to unserialize response xml returned ["},
      {"client without index server", kClientProps, {client_props_answer(false, true)}, 22,
       "Error: index server information not present in client propoerties obtained above."},
      {"client without user", kClientProps, {client_props_answer(true, false)}, 22,
       "Error: index server information not present in client propoerties obtained above."},
      {"index server refused", kCloudId, {"", 503}, 22, "Failed to get cloud_id. ret_code [503]"},
      {"index server unreadable", kCloudId, {"<msg family=\"13\" type=\"1052\"><f"}, 22,
       "Failed to unserialize response xml returned ["},
      {"no index server listed", kCloudId, {text_of(EVGui::IndexServerList())}, 22, "No index servers returned. [<msg"},
      {"sync folder refused", kSyncFolder, {"", 500}, -1,
       "ERROR: App_ExecuteSP::executeStoredProcedure::Tag_GetSyncWebFolderReq failed. Error code [500]"},
      {"no sync folder listed", kSyncFolder, {text_of(App::GetSyncWebFolderResp())}, -1,
       "ERROR: GetSyncWebFolderResp does not have sync folder information."},
      {"unreadable sync folder answer", kSyncFolder, {"garbage"}, -1,
       "ERROR: GetSyncWebFolderResp does not have sync folder information."},
      {"folder number -1", kSyncFolder, {sync_folder_answer(-1)}, -1, "ERROR: sync_folder [/-1]"},
      {"the root is not in the index", kSyncFolder, {sync_folder_answer(9)}, 2,
       "INDEX_IFACE: Error: Failed to get sync folder."},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.label);
    overrides_.clear();
    replace_answer(c.operation, c.reply);
    {
      // The capture ends with this block, so the messages of the repeated init below are not
      // searched.
      ScopedLogCapture capture(1);
      EXPECT_EQ(c.result, share_.init());
      EXPECT_TRUE(capture.log().contains(c.logged));
    }
    expect_released();
    // The query status is checked only for failures at the sync folder step, the ones that return
    // -1 or 2.
    if (std::string(c.operation) == kSyncFolder) {
      EXPECT_EQ("failed", share_.iface().get_query_status_msg());
    }
    overrides_.clear();
    ASSERT_EQ(0, share_.init()) << "a failed init can be repeated";
    EXPECT_EQ("operational", share_.iface().get_query_status_msg());
    // The repeated init succeeded, so the share is rebuilt before the next case calls init on it.
    share_.rebuild();
  }
}

// One failure gives two messages: the lookup logs its HTTP code, then its caller logs that the
// index server information is missing.
TEST_F(Discovery, a_failed_index_server_lookup_also_reports_the_missing_information) {
  replace_answer(kCloudId, {"", 500});
  ScopedLogCapture capture(1);
  EXPECT_EQ(22, share_.init());
  EXPECT_TRUE(capture.log().contains("Failed to get cloud_id. ret_code [500]"));
  EXPECT_TRUE(capture.log().contains("index server information not present"));
}

// Calls the lookup directly, where a missing user gives -1; init reports the same answer as 22.
// The cloud id and the solr flag are written before the user is looked for, so a caller cannot
// take a failure to mean untouched outputs.
TEST_F(Discovery, the_outputs_written_before_a_failure_keep_their_values) {
  replace_answer(kClientProps, {client_props_answer(true, false)});
  std::string user = "before";
  int cloud = 0;
  bool solr = true;
  EXPECT_EQ(-1, get_index_cloud_id(34, user, cloud, solr));
  EXPECT_EQ(7, cloud) << "the index server was found before the user was missed";
  EXPECT_FALSE(solr);
  EXPECT_EQ("before", user);
}

// An empty list counts as success, unlike a listed client that lacks its server or user. The
// caller must therefore set its outputs beforehand, as 99 and true show here.
TEST_F(Discovery, an_empty_client_list_leaves_every_output_untouched) {
  replace_answer(kClientProps, {text_of(App::GetClientPropertiesResponse())});
  std::string user = "before";
  int cloud = 99;
  bool solr = true;
  EXPECT_EQ(0, get_index_cloud_id(34, user, cloud, solr));
  EXPECT_EQ("before", user);
  EXPECT_EQ(99, cloud);
  EXPECT_TRUE(solr);
}

// The lookup returns 0 without writing anything, so init goes on with cloud id 0 and an empty
// user, and fails only at the sync folder with -1.
TEST_F(Discovery, an_unknown_client_leaves_the_user_empty_for_the_sync_folder_request) {
  replace_answer(kClientProps, {text_of(App::GetClientPropertiesResponse())});
  EXPECT_EQ(-1, share_.init()) << "no folder is known for an empty user";
  EXPECT_EQ(0, share_.peer().cloud_id());
  EXPECT_FALSE(share_.peer().is_solr_cloud());
  EXPECT_EQ("", requested_user(seen_[kSyncFolder]));
}

TEST_F(Discovery, a_successful_discovery_fills_the_share_identity) {
  ASSERT_EQ(0, share_.init());
  index_iface_peer peer = share_.peer();
  EXPECT_EQ("nfsuser", peer.sync_user());
  EXPECT_EQ("nfsuser", requested_user(seen_[kSyncFolder]));
  EXPECT_EQ(7, peer.cloud_id());
  EXPECT_FALSE(peer.is_solr_cloud());
  EXPECT_EQ("/5", peer.sync_folder());
  ASSERT_NE(nullptr, peer.root_props());
  EXPECT_EQ(share_.root_guid(), peer.root_props()->object_guid);
  EXPECT_EQ("/", peer.root_props()->path);
  // The search address is the reference server's own, not the relay's: only management exchanges
  // can be replaced by a case.
  EXPECT_EQ(server_.base_url() + "RKWebService.svc/doWebSearch", peer.search_url());
}

// Zero must not be read as "no folder"; of the numbers tried here, -1 is the one refused as such.
// The added item is found again by path to show that the share works beyond init. This case talks
// to its own server without the relay.
TEST(DiscoveryFolderZero, folder_number_0_is_a_content_root_like_any_other) {
  ShareConfig share = served_share();
  share.sync_folder = 0;
  RefServer server({share});
  HostConfig config(server);
  RemoteShare remote(server, share);
  ASSERT_EQ(0, remote.init());
  EXPECT_EQ("/0", remote.peer().sync_folder());
  remote.index_changes({{index_iface_props::IDX_OP_ADD, item_record("A", "A-v", remote.root_guid(), "/a", 1000)}});
  index_iface_browse_fields sel;
  sel.path = "/a";
  index_iface_props props;
  ASSERT_EQ(0, remote.iface().find_by_path(sel, props));
  EXPECT_EQ("A", props.object_guid);
}

}  // namespace
