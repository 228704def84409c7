// The reference server's configuration: the subclients (shares) it serves and what the management
// exchanges answer for them. Read from an INI file (format in docs/server.md) or built in code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace iiface_server {

struct ShareEntry {
  uint64_t subclient_id = 0;
  uint64_t client_id = 0;      // the file server (client) the subclient belongs to
  int sync_folder = 0;         // content root of the share: "/" + number
  std::string user;            // the sync user of the client; names the sync folder
  int cloud_id = 0;            // cloud id of the index server
  int server_kind = 1;         // 5 = solr cloud
  int web_server_client_id = 0;  // client id of the index server's web server
  std::string jobresults_dir;
  std::string mangled_host_name;
  std::string web_server_host_name = "localhost";
};

struct ServerConfig {
  std::string machine_name = "iiface-fileserver";
  std::vector<ShareEntry> shares;

  // One share: subclient 12 of client 34 in sync folder 5 for user "nfsuser", on cloud 7 (kind 1)
  // behind web server client 2, job results below jobresults_root.
  static ServerConfig Default(const std::string& jobresults_root);
  // The INI text that Load() reads back as this configuration.
  std::string ini_text() const;

  // Reads path. False and *error on a file that cannot be read or holds a bad value.
  static bool Load(const std::string& path, ServerConfig* out, std::string* error);
  // "" when the shares are consistent, otherwise the reason: ids unique, numbers in range, one
  // sync folder per user and one index server per client.
  std::string validate() const;

  const ShareEntry* by_subclient(uint64_t subclient_id) const;
  const ShareEntry* by_client(uint64_t client_id) const;
  const ShareEntry* by_web_server(uint64_t web_server_client_id) const;
  const ShareEntry* by_user(const std::string& user) const;

  // The host configuration (docs/host_config.md) that points the library at a server listening
  // on base_url.
  std::string host_config_text(const std::string& base_url, const std::string& log_file, int log_level,
                               const std::map<std::string, std::string>& wexa) const;
};

// "/" + folder number.
std::string sync_folder_path(int sync_folder);

}  // namespace iiface_server
