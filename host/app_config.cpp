/*
 * Answers the host's configuration questions from the INI sections subclient.<id> and client.<id>.
 * ApplicationId decides in its constructor which of its two objects exist, and its getters then
 * lend them out, or log and return null. The client id is fixed at that point, whereas web server
 * details and the RKClient values are looked up again on each call. A lookup that fails logs the
 * reason, returns an errno value and leaves the output parameters as they were.
 */
#include "app_config.h"

#include <errno.h>
#include <limits.h>

#include "host_config.h"
#include "log_writer.h"

namespace {

// The one kind that ApplicationId looks up; with another kind both of its objects stay null.
constexpr unsigned long kKindSubclient = 2;
// Returned by host_config::Get for an absent key; no configured value can contain it.
const std::string kAbsent("\x01");

// Id 12 gives "subclient.12".
std::string SubclientSection(unsigned long long id) { return "subclient." + std::to_string(id); }
std::string ClientSection(unsigned long long id) { return "client." + std::to_string(id); }

// Comparing with the marker, not with an empty string, lets a key with an empty value count as
// present.
bool Has(const std::string& section, const char* key) { return host_config::Get(section, key, kAbsent) != kAbsent; }

// A subclient is configured when its section names any of its keys (INI has no empty sections).
bool SubclientConfigured(const std::string& section) {
  for (const char* key : {"client_id", "web_server_client_id", "web_server_host_name", "webserver_url"})
    if (Has(section, key)) return true;
  return false;
}

void LogMissing(const char* function, const std::string& section, const char* key) {
  ZO_LOG(-1, function, "CONFIG: Error: no [%s] %s in the host configuration [%s].", section.c_str(), key,
         host_config::InUse().c_str());
}

// A non-empty text value of a client section, or ENOENT (logged).
int ClientText(const char* function, unsigned long long client_id, const char* key, std::string& value) {
  std::string section = ClientSection(client_id);
  std::string found = host_config::Get(section, key);
  // An absent key and an empty value are treated alike here, unlike in Has.
  if (found.empty()) {
    LogMissing(function, section, key);
    return ENOENT;
  }
  value = found;
  return 0;
}

}  // namespace

int ApplicationClient::getClientId(unsigned long& id, int reserved) {
  id = static_cast<unsigned long>(client_id_);
  return 0;
}

int Subclient::getTesselWebServerDetails(int& client_id, std::string& host_name, std::string& url,
                                        void* reserved) {
  static const char kFunction[] =
      "int Subclient::getTesselWebServerDetails(int&, std::string&, std::string&, void*)";
  std::string section = SubclientSection(subclient_id_);
  long long web_client = 0;
  if (!host_config::GetNumber(section, "web_server_client_id", web_client)) {
    LogMissing(kFunction, section, "web_server_client_id");
    return ENOENT;
  }
  // The number is read as long long so that it can be checked before it is narrowed: 3000000000 is
  // above INT_MAX (2147483647) and gives EINVAL instead of a different id.
  if (web_client < INT_MIN || web_client > INT_MAX) {
    ZO_LOG(-1, kFunction, "CONFIG: Error: [%s] web_server_client_id [%lld] is out of range.", section.c_str(),
           web_client);
    return EINVAL;
  }
  std::string base = host_config::Get(section, "webserver_url");
  if (base.empty()) {
    LogMissing(kFunction, section, "webserver_url");
    return ENOENT;
  }
  // Service paths are appended directly to the base address.
  if (base.back() != '/') base += '/';
  // The outputs are written only after the required values have passed. The host name is optional
  // and may come back empty.
  client_id = static_cast<int>(web_client);
  host_name = host_config::Get(section, "web_server_host_name");
  url = base;
  return 0;
}

ApplicationId::ApplicationId(unsigned long kind, unsigned long id) : kind_(kind), id_(id) {
  if (kind_ != kKindSubclient) return;
  std::string section = SubclientSection(id_);
  if (!SubclientConfigured(section)) return;
  subclient_ = std::make_unique<Subclient>(id_);
  // A missing, unreadable or negative client_id leaves client_ null while the subclient still
  // exists, so callers must check the two pointers separately.
  long long client_id = 0;
  if (host_config::GetNumber(section, "client_id", client_id) && client_id >= 0)
    client_ = std::make_unique<ApplicationClient>(static_cast<unsigned long long>(client_id));
}

ApplicationId::~ApplicationId() = default;

ApplicationClient* ApplicationId::getClient(void* reserved) {
  if (!client_) LogMissing("ApplicationClient* ApplicationId::getClient(void*)", SubclientSection(id_), "client_id");
  return client_.get();
}

Subclient* ApplicationId::getSubclient(void* reserved) {
  if (!subclient_)
    ZO_LOG(-1, "Subclient* ApplicationId::getSubclient(void*)",
           "CONFIG: Error: no subclient [%lu] (kind %lu) in the host configuration [%s].", id_, kind_,
           host_config::InUse().c_str());
  return subclient_.get();
}

// Does not check that the client has a section; a missing one shows up as ENOENT from the getters.
RKClient::RKClient(unsigned long long client_id) : client_id_(client_id) {}

int RKClient::getJobResultsDir(std::string& dir, int reserved) {
  return ClientText("int RKClient::getJobResultsDir(std::string&, int)", client_id_, "jobresults_dir", dir);
}

int RKClient::getMangledHostName(std::string& name, int reserved) {
  return ClientText("int RKClient::getMangledHostName(std::string&, int)", client_id_, "mangled_host_name", name);
}
