// Configuration lookups of the host: which client a subclient belongs to, its index server's web
// server, and per-client directories and names. Values come from the host configuration
// (docs/host_config.md, sections subclient.<id> and client.<id>).
#pragma once

#include <memory>
#include <string>

// The client (machine) object of a subclient. Owned by the ApplicationId that returned it.
class ApplicationClient {
 public:
  explicit ApplicationClient(unsigned long long client_id) : client_id_(client_id) {}
  // Stores the client id into id and returns 0.
  int getClientId(unsigned long& id, int reserved);

 private:
  unsigned long long client_id_;
};

// The subclient object. Owned by the ApplicationId that returned it.
class Subclient {
 public:
  explicit Subclient(unsigned long long subclient_id) : subclient_id_(subclient_id) {}
  // 0 with the web server's client id, host name and base address (ending in "/"); nonzero (ENOENT)
  // when the subclient's section lacks web_server_client_id or webserver_url.
  int getTesselWebServerDetails(int& client_id, std::string& host_name, std::string& url, void* reserved);

 private:
  unsigned long long subclient_id_;
};

class ApplicationId {
 public:
  // kind 2 names a subclient by its id.
  ApplicationId(unsigned long kind, unsigned long id);
  virtual ~ApplicationId();
  ApplicationId(const ApplicationId&) = delete;
  ApplicationId& operator=(const ApplicationId&) = delete;
  // Null when the subclient has no configuration section (or kind is not 2).
  ApplicationClient* getClient(void* reserved);
  Subclient* getSubclient(void* reserved);

 private:
  unsigned long kind_;
  unsigned long id_;
  std::unique_ptr<ApplicationClient> client_;
  std::unique_ptr<Subclient> subclient_;
};

class RKClient {
 public:
  explicit RKClient(unsigned long long client_id);
  virtual ~RKClient() = default;
  // 0 and the value from section client.<id>; ENOENT when absent.
  int getJobResultsDir(std::string& dir, int reserved);
  int getMangledHostName(std::string& name, int reserved);

 private:
  unsigned long long client_id_;
};
