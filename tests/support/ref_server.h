// Test support: a temporary directory and the reference index and management server running in the
// test's own process on a free loopback port.
//
// A RefServer owns its iiface_server::Server; destroying it stops the HTTP listener and closes the
// store. A RefServer built on a caller's data directory can be destroyed and built again on the same
// directory to test what survives a restart; stop() and restart() do the same in place, keeping the
// port, so that a host configuration written for the first start still names the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace iiface_server {
class Server;
struct ServerConfig;
}

namespace iiface_test {

// A fresh directory made with mkdtemp under $TMPDIR (or /tmp); removed with everything in it when
// the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One share (subclient) that the server serves, with the values the management exchanges answer.
struct ShareConfig {
  uint64_t subclient_id = 12;
  uint64_t client_id = 34;
  int sync_folder = 5;
  std::string user = "nfsuser";
  int cloud_id = 7;
  int server_kind = 1;  // 5 = solr cloud
  int web_server_client_id = 2;
};

// A second share, of another client and user, on a Solr cloud index server: subclient 13 of client 35
// in sync folder 6 for user "clouduser", cloud 8, behind web server client 3.
inline ShareConfig cloud_share() {
  ShareConfig s;
  s.subclient_id = 13;
  s.client_id = 35;
  s.sync_folder = 6;
  s.user = "clouduser";
  s.cloud_id = 8;
  s.server_kind = 5;
  s.web_server_client_id = 3;
  return s;
}

// Server options a test may set; the others are the server's defaults.
struct RefServerSettings {
  size_t max_body_bytes = 0;  // 0: the server's default
  bool durable = false;
};

// The real reference server on 127.0.0.1:<free port>, in this process.
// The server configuration a RefServer on data_dir serves the shares with.
iiface_server::ServerConfig config_of(const std::string& data_dir, const std::vector<ShareConfig>& shares);

class RefServer {
 public:
  explicit RefServer(std::vector<ShareConfig> shares = {ShareConfig{}});  // own temp data dir
  RefServer(std::vector<ShareConfig> shares, RefServerSettings settings);  // own temp data dir
  RefServer(const std::string& data_dir, std::vector<ShareConfig> shares,
            RefServerSettings settings = {});  // restartable on a dir
  ~RefServer();
  RefServer(const RefServer&) = delete;
  RefServer& operator=(const RefServer&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT/"
  const std::string& data_dir() const { return data_dir_; }

  // Stops the listener and closes the store; the data directory stays. Until restart() nothing
  // answers on the port and server() must not be called.
  void stop();
  // Starts the server again on the same data directory and port, stopping it first when it runs.
  // Throws when it cannot start (the port taken by another process meanwhile, for instance).
  void restart();

  // Writes a host config for the library (machine_name, management_url, log file/level, sections
  // subclient.<id>/client.<id>, Wexa settings given) to `path`, sets INDEX_IFACE_HOST_CONFIG and
  // calls host_config::Reload().
  void install_host_config(const std::string& path, int log_level = 1,
                           const std::map<std::string, std::string>& wexa = {});

  iiface_server::Server& server();  // test controls and store queries in-process

 private:
  void start(int port);

  std::unique_ptr<TempDir> own_dir_;  // set when the server made its own data directory
  std::string data_dir_;
  std::vector<ShareConfig> shares_;
  RefServerSettings settings_;
  int port_ = 0;  // the port of the first start, kept by restart()
  std::unique_ptr<iiface_server::Server> server_;
};

}  // namespace iiface_test
