/*
 * Answers three lookups of the configured shares over serialized messages. handle_management picks
 * a handler by channel and operation number; the handler parses the request, looks up a ShareEntry
 * by the one key it finds there, and serializes a response built from that entry. The response's
 * list is set up before the lookup result is tested, so a miss still gives a well-formed answer
 * with an empty list. The configuration is only read here, and no state is kept between calls.
 */
#include "management.h"

#include "message_access.h"
#include "message_types.h"

namespace iiface_server {
namespace {

// Client properties: the first client asked about, with the chain ClientInfo -> ClientProps ->
// IndexingSettings -> IndexServerAssociation holding the index server's web server client and the
// client's sync user.
bool client_properties(const ServerConfig& config, const std::string& request, std::string* response) {
  App::GetClientPropertiesRequest req;
  if (req.unserialize(request) != 0) return false;
  App::GetClientPropertiesResponse resp;
  // With create false an absent entity list comes back as null instead of being added, so a
  // request without one ends as "no share" and not as an error.
  CNMessageBase* entities = nested<App::ClientEntityList>(req, msgf::kClientPropsReqEntities, false);
  const ShareEntry* share = nullptr;
  if (entities) {
    auto& list = list_of<RkEntities::GenericEntity>(*entities, msgf::kClientEntityListEntities);
    if (!list.empty())
      share = config.by_client(static_cast<uint64_t>(get_int(list[0], msgf::kGenericEntityClientId)));
  }
  auto& clients = list_of<App::ClientInfo>(resp, msgf::kClientPropsRespClients);
  if (share) {
    App::ClientInfo info;
    // Each level is created inside the one before it, so props, indexing, assoc and server all
    // point into info and are usable only while info stays in place.
    CNMessageBase* props = nested<App::ClientProps>(info, msgf::kClientInfoProps, true);
    CNMessageBase* indexing = nested<App::IndexingSettings>(*props, msgf::kClientPropsIndexing, true);
    CNMessageBase* assoc = nested<App::IndexServerAssociation>(*indexing, msgf::kIndexingSettingsAssociation, true);
    CNMessageBase* server = nested<RkEntities::ClientEntity>(*assoc, msgf::kAssociationIndexServer, true);
    set_int(*server, msgf::kClientEntityClientId, share->web_server_client_id);
    App::UserCapability cap;
    CNMessageBase* user = nested<RkEntities::UserEntity>(cap, msgf::kUserCapabilityUser, true);
    set_str(*user, msgf::kUserEntityName, share->user);
    // The user must go in before info is moved on the next line, because assoc is reached through
    // info.
    list_of<App::UserCapability>(*assoc, msgf::kAssociationUsers).push_back(std::move(cap));
    clients.push_back(std::move(info));
  }
  return resp.serialize(*response, false) == 0;
}

// Index server list of a web server client: its cloud id and kind.
bool index_server_of_client(const ServerConfig& config, const std::string& request, std::string* response) {
  EVGui::AnalyticsEngineClientID req;
  if (req.unserialize(request) != 0) return false;
  const ShareEntry* share = nullptr;
  // The lookup key is the web server's client id, not the id of the client whose properties were
  // asked for; client_properties hands this id out.
  if (CNMessageBase* entity = nested<RkEntities::ClientEntity>(req, msgf::kAnalyticsClientIdEntity, false))
    share = config.by_web_server(static_cast<uint64_t>(get_int(*entity, msgf::kClientEntityClientId)));
  EVGui::IndexServerList resp;
  auto& servers = list_of<EVGui::AnalyticsEngine>(resp, msgf::kIndexServerListServers);
  if (share) {
    EVGui::AnalyticsEngine engine;
    set_int(engine, msgf::kAnalyticsEngineCloudId, share->cloud_id);
    set_int(engine, msgf::kAnalyticsEngineKind, share->server_kind);
    servers.push_back(std::move(engine));
  }
  // A serialize result other than 0 gives false, which handle_management reports with the same
  // text as an unreadable request.
  return resp.serialize(*response, false) == 0;
}

// Sync web folder of a user: the folder number that is the share's content root.
bool sync_web_folder(const ServerConfig& config, const std::string& request, std::string* response) {
  App::GetSyncWebFolderReq req;
  if (req.unserialize(request) != 0) return false;
  const ShareEntry* share = nullptr;
  // Found by user name, the same name that client_properties places in the association's user
  // list.
  if (CNMessageBase* user = nested<RkEntities::UserEntity>(req, msgf::kSyncFolderReqUser, false))
    share = config.by_user(get_str(*user, msgf::kUserEntityName));
  App::GetSyncWebFolderResp resp;
  auto& folders = list_of<App::SyncWebFolderInfo>(resp, msgf::kSyncFolderRespFolders);
  if (share) {
    App::SyncWebFolderInfo info;
    CNMessageBase* folder = nested<RkEntities::FolderEntity>(info, msgf::kSyncFolderInfoFolder, true);
    set_int(*folder, msgf::kFolderEntityNumber, share->sync_folder);
    folders.push_back(std::move(info));
  }
  return resp.serialize(*response, false) == 0;
}

}  // namespace

bool handle_management(const ServerConfig& config, const std::string& channel, unsigned long op,
                       const std::string& request, std::string* response) {
  bool ok = false;
  // Channel and number must both match: a known number on the wrong channel falls through to the
  // unknown operation.
  if (channel == "xml" && op == msgf::kOpClientProperties) {
    ok = client_properties(config, request, response);
  } else if (channel == "sp" && op == msgf::kOpIndexServerOfClient) {
    ok = index_server_of_client(config, request, response);
  } else if (channel == "sp" && op == msgf::kOpSyncWebFolder) {
    ok = sync_web_folder(config, request, response);
  } else {
    *response = "unknown operation " + std::to_string(op) + " on /" + channel + "/\n";
    // Returns here so that the text above is not replaced by the "cannot be read" message below.
    return false;
  }
  // Replaces whatever the handler left in the response, so a caller that gets false finds readable
  // text there.
  if (!ok) *response = "request of operation " + std::to_string(op) + " cannot be read\n";
  return ok;
}

}  // namespace iiface_server
