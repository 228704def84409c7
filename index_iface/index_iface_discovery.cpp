// Discovery of the index server and of the share's content root, through three exchanges with the
// management server and a remote lookup of the share root.
#include "index_iface_discovery.h"

#include <cerrno>

#include "iiface_state.h"
#include "index_iface_rename.h"
#include "index_iface_rksearch.h"
#include "log_writer.h"
#include "message_fields.h"
#include "message_types.h"
#include "mgmt_channel.h"

using namespace rkmsg;

namespace {

// Each exchange works the same way: a typed request is built, serialized to XML and sent, and the
// reply is parsed back into typed objects; a failed send ends it with -1. get_index_cloud_id
// starts from a client id, takes the associated index server and user out of the reply, and calls
// get_cloud_id to turn that server's own client id into a cloud id. find_content_root_dir builds
// on the sync_user member: it asks for that user's folder, keeps its number as sync_folder, then
// looks up "/" in the index.
const char kFnIndexCloudId[] = "int get_index_cloud_id(int, std::string&, int&, bool&)";
const char kFnCloudId[] = "int get_cloud_id(int, int&, bool&)";
const char kFnRootDir[] = "int index_iface::find_content_root_dir_from_kp()";

// The index-server association of a client: E -> client properties -> indexing settings ->
// association, each step only when its field is set. Null when the chain breaks.
App::IndexServerAssociation* association_of(App::ClientInfo& client) {
  App::ClientProps* props = reach_if_set<App::ClientProps>(client, msgf::kClientInfoProps);
  // A missing link is carried on as null through the remaining steps, so callers test only the
  // final pointer.
  App::IndexingSettings* settings =
      props ? reach_if_set<App::IndexingSettings>(*props, msgf::kClientPropsIndexing) : nullptr;
  return settings ? reach_if_set<App::IndexServerAssociation>(*settings, msgf::kIndexingSettingsAssociation)
                  : nullptr;
}

// Asks for the index server of the association's client entity; true when it was found.
bool find_index_server(App::ClientInfo& client, int& cloud_id, bool& is_solr_cloud) {
  App::IndexServerAssociation* assoc = association_of(client);
  RkEntities::ClientEntity* server =
      assoc ? reach_if_set<RkEntities::ClientEntity>(*assoc, msgf::kAssociationIndexServer) : nullptr;
  if (!server) return false;
  const long long id = get_int(*server, msgf::kClientEntityClientId);
  // The association yields only a client id, so a second exchange is needed to get the cloud id.
  // If it fails, the server counts as not found and both outputs keep their values.
  return get_cloud_id(static_cast<int>(id), cloud_id, is_solr_cloud) == 0;
}

// Takes the user name of the association's first user; true when it was found.
bool find_user(App::ClientInfo& client, std::string& sync_user) {
  App::IndexServerAssociation* assoc = association_of(client);
  if (!assoc || !is_set(*assoc, msgf::kAssociationUsers)) return false;
  std::vector<App::UserCapability>* users = list_of<App::UserCapability>(*assoc, msgf::kAssociationUsers, false);
  // A field that is set can still hold an empty list, and front() on an empty vector is undefined.
  if (users->empty()) return false;
  RkEntities::UserEntity* user = reach_if_set<RkEntities::UserEntity>(users->front(), msgf::kUserCapabilityUser);
  // A user without a name counts as no user, so sync_user is left as it was rather than
  // overwritten with a blank.
  if (!user || !is_set(*user, msgf::kUserEntityName)) return false;
  sync_user = string_from_rkstring(get_str(*user, msgf::kUserEntityName));
  return true;
}

}  // namespace

// The outputs are written only where the reply supplies a value, and even a return of 0 can leave
// them untouched, so callers need to initialise them first.
int get_index_cloud_id(int client_id, std::string& sync_user, int& cloud_id, bool& is_solr_cloud) {
  App::GetClientPropertiesRequest req;
  App::ClientEntityList* entities = reach<App::ClientEntityList>(req, msgf::kClientPropsReqEntities, true);
  RkEntities::GenericEntity client;
  set_int(client, msgf::kGenericEntityClientId, static_cast<long long>(client_id));
  set_int(client, msgf::kGenericEntityKind, 3);
  // push_back stores a copy, so both fields of the entity have to be set before this point.
  list_of<RkEntities::GenericEntity>(*entities, msgf::kClientEntityListEntities, true)->push_back(client);
  std::string xml;
  req.serialize(xml, false);
  ZO_LOG(1, kFnIndexCloudId, "INFO: GetClientPropertiesRequest [%s]", xml.c_str());

  XMLHandler handler;
  std::string error;
  // The same string carries both directions: it goes in as the request and is parsed below as the
  // response.
  int r = handler.handleXMLReq(1, msgf::kOpClientProperties, xml, error, std::string(), 0);
  if (r != 0) {
    ZO_LOG(-1, kFnIndexCloudId, "Failed to run query [App::GetClientPropertiesRequest] err [%d : %s] input [%s]", r,
           error.c_str(), xml.c_str());
    return -1;
  }
  ZO_LOG(1, kFnIndexCloudId, "INFO: GetClientPropertiesResponse xml[%s]", xml.c_str());

  App::GetClientPropertiesResponse resp;
  r = resp.unserialize(xml);
  if (r != 0) {
    ZO_LOG(-1, kFnIndexCloudId, "Error: Failed to unserialize response xml returned [%d] [%s]", r, xml.c_str());
    return -1;
  }
  std::vector<App::ClientInfo>* clients = list_of<App::ClientInfo>(resp, msgf::kClientPropsRespClients, false);
  if (clients->empty()) return 0;  // nothing known about this client: the outputs keep their values
  App::ClientInfo& first = clients->front();
  const bool server_found = find_index_server(first, cloud_id, is_solr_cloud);
  const bool user_found = find_user(first, sync_user);
  // Both parts are required, but each is looked up regardless of the other, so -1 can come with
  // partly filled outputs. A server found without a user, for example, leaves cloud_id set and
  // sync_user unchanged.
  if (server_found && user_found) return 0;
  ZO_LOG(-1, kFnIndexCloudId, "Error: index server information not present in client propoerties obtained above.");
  return -1;
}

// The outputs are assigned only after the reply has been parsed and has a server entry, so every
// -1 leaves the caller's values alone. When several servers are returned, the first one is used.
int get_cloud_id(int analytics_client_id, int& cloud_id, bool& is_solr_cloud) {
  EVGui::AnalyticsEngineClientID req;
  RkEntities::ClientEntity* entity = reach<RkEntities::ClientEntity>(req, msgf::kAnalyticsClientIdEntity, true);
  set_int(*entity, msgf::kClientEntityClientId, static_cast<long long>(analytics_client_id));
  set_str(req, msgf::kAnalyticsClientIdPurpose, "NFS Index");
  std::string request, response;
  req.serialize(request, false);
  ZO_LOG(1, kFnCloudId, "AnalyticsEngineClientID Req [%s]", request.c_str());

  App_ExecuteSP sp;
  int r = sp.executeStoredProcedure(msgf::kOpIndexServerOfClient, request, response, nullptr);
  if (r != 0) {
    ZO_LOG(-1, kFnCloudId, "Failed to get cloud_id. ret_code [%d]", r);
    return -1;
  }
  ZO_LOG(1, kFnCloudId, "EVGui::AnalyticsEngine Resp [%s]", response.c_str());

  EVGui::IndexServerList list;
  r = list.unserialize(response);
  if (r != 0) {
    ZO_LOG(-1, kFnCloudId, "Failed to unserialize response xml returned [%d] [%s]", r, response.c_str());
    return -1;
  }
  std::vector<EVGui::AnalyticsEngine>* servers =
      is_set(list, msgf::kIndexServerListServers)
          ? list_of<EVGui::AnalyticsEngine>(list, msgf::kIndexServerListServers, true)
          : nullptr;
  // An unset field (null) and a list with no entries are treated alike, and the test must come
  // before front() below.
  if (!servers || servers->empty()) {
    ZO_LOG(-1, kFnCloudId, "No index servers returned. [%s]", response.c_str());
    return -1;
  }
  const EVGui::AnalyticsEngine& server = servers->front();
  cloud_id = static_cast<int>(get_int(server, msgf::kAnalyticsEngineCloudId));
  // Only kind 5 gives true; a kind of 1, for example, gives false.
  is_solr_cloud = static_cast<int32_t>(get_int(server, msgf::kAnalyticsEngineKind)) == 5;
  ZO_LOG(1, kFnCloudId, "cloud_id [%d] is_solr_cloud [%s]", cloud_id, is_solr_cloud ? "true" : "false");
  return 0;
}

// A failed exchange, an empty folder list or a folder number of -1 returns -1; otherwise the
// result is the index lookup's own code, so callers should compare with 0 rather than with -1. The
// request carries whatever sync_user holds at the time, so it has to be filled beforehand.
int iiface_state::find_content_root_dir_from_kp() {
  App::GetSyncWebFolderReq req;
  set_int(req, msgf::kSyncFolderReqFlag, 1);
  RkEntities::UserEntity user;
  set_str(user, msgf::kUserEntityName, string_to_rkstring(sync_user));
  const FieldAddr& u = msgf::kSyncFolderReqUser;
  req.setObjectAccessor(&user, u.f1, u.f2, u.cls, u.fid);
  std::string request, response;
  req.serialize(request, false);
  ZO_LOG(1, kFnRootDir, "INFO: Get Sync Folder [%s]", request.c_str());

  App_ExecuteSP sp;
  int r = sp.executeStoredProcedure(msgf::kOpSyncWebFolder, request, response, nullptr);
  if (r != 0) {
    ZO_LOG(1, kFnRootDir, "ERROR: App_ExecuteSP::executeStoredProcedure::Tag_GetSyncWebFolderReq failed. Error code [%d]",
           r);
    return -1;
  }
  ZO_LOG(1, kFnRootDir, "INFO: GET Sync Folder response xml[%s]", response.c_str());

  App::GetSyncWebFolderResp resp;
  (void)resp.unserialize(response);  // unreadable text shows up as an empty folder list below
  std::vector<App::SyncWebFolderInfo>* folders =
      list_of<App::SyncWebFolderInfo>(resp, msgf::kSyncFolderRespFolders, false);
  if (folders->empty()) {
    ZO_LOG(1, kFnRootDir, "ERROR: GetSyncWebFolderResp does not have sync folder information.");
    return -1;
  }
  RkEntities::FolderEntity* folder =
      reach<RkEntities::FolderEntity>(folders->front(), msgf::kSyncFolderInfoFolder, false);
  const long long number = folder ? get_int(*folder, msgf::kFolderEntityNumber) : 0;
  // A folder number of 42 becomes "/42". The member is assigned before the check below because the
  // error line prints it, so after that failure it reads "/-1".
  sync_folder = "/" + std::to_string(number);
  if (number == -1) {
    ZO_LOG(1, kFnRootDir, "ERROR: sync_folder [%s]", sync_folder.c_str());
    return -1;
  }

  index_iface_browse_fields root;
  // The selector only borrows this pointer, which a literal satisfies. Its constructor has already
  // set the upper time bound to now, so the root is looked up as of the present.
  root.path = "/";
  index_iface_props scratch;  // only when called before init has created root_props
  // With root_props present the root's properties are kept in the object; with scratch they are
  // dropped on return and only the code remains.
  return find_by_path_rksearch(root, root_props ? *root_props : scratch);
}

int iiface_state::find_content_root_dir() {
  // Failures of the folder request and of the index lookup both end up in the query status
  // message, and the code is passed on unchanged.
  int r = find_content_root_dir_from_kp();
  if (r != 0)
    set_query_msg_failed();
  else
    set_query_msg_success();
  return r;
}
