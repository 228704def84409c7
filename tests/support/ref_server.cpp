/*
 * Runs the reference server inside the test process, on a data directory that is either a
 * temporary one of its own or the caller's. The constructors and restart() all go through start(),
 * which turns the shares into a server configuration, picks the store and records the port.
 * install_host_config() asks the running server to write its configuration, so it must not be
 * called between stop() and restart().
 */
#include "ref_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "host_config.h"
#include "pg_cluster.h"
#include "server.h"

namespace iiface_test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/iiface_test_XXXXXX";
  // mkdtemp replaces the X's inside templ itself, so path_ can be taken from it only afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // result not examined: a leftover temp dir is harmless
}

iiface_server::ServerConfig config_of(const std::string& data_dir, const std::vector<ShareConfig>& shares) {
  iiface_server::ServerConfig config;
  config.machine_name = "iiface-test-fileserver";
  for (const ShareConfig& s : shares) {
    iiface_server::ShareEntry e;
    e.subclient_id = s.subclient_id;
    e.client_id = s.client_id;
    e.sync_folder = s.sync_folder;
    e.user = s.user;
    e.cloud_id = s.cloud_id;
    e.server_kind = s.server_kind;
    e.web_server_client_id = s.web_server_client_id;
    // Keyed by client, not by share: client 34 gets jobresults/34 and the name client34, and two
    // shares of one client get the same pair.
    e.jobresults_dir = data_dir + "/jobresults/" + std::to_string(s.client_id);
    e.mangled_host_name = "client" + std::to_string(s.client_id);
    config.shares.push_back(e);
  }
  return config;
}

RefServer::RefServer(std::vector<ShareConfig> shares)
    : own_dir_(std::make_unique<TempDir>()), shares_(std::move(shares)) {
  // If start() throws, the members already built are destroyed, and the temporary directory is
  // removed with them.
  data_dir_ = own_dir_->path() + "/server";
  start(0);
}

RefServer::RefServer(std::vector<ShareConfig> shares, RefServerSettings settings)
    : own_dir_(std::make_unique<TempDir>()), shares_(std::move(shares)), settings_(settings) {
  data_dir_ = own_dir_->path() + "/server";
  start(0);
}

RefServer::RefServer(const std::string& data_dir, std::vector<ShareConfig> shares, RefServerSettings settings)
    : data_dir_(data_dir), shares_(std::move(shares)), settings_(settings) {
  start(0);
}

void RefServer::start(int port) {
  iiface_server::ServerOptions options;
  options.data_dir = data_dir_;
  options.port = port;
  if (settings_.max_body_bytes != 0) options.max_body_bytes = settings_.max_body_bytes;
  options.durable = settings_.durable;
  std::string error;
  options.store = test_store_for(data_dir_);
  server_ = iiface_server::Server::Start(config_of(data_dir_, shares_), options, &error);
  if (!server_) throw std::runtime_error("reference server did not start: " + error);
  // A first start passes port 0 and learns the real number here.
  port_ = server_->port();
}

RefServer::~RefServer() { server_.reset(); }

void RefServer::stop() { server_.reset(); }

void RefServer::restart() {
  // The old server has to go first, since start() reuses its port and data directory. If start()
  // throws, port_ keeps its number, so restart() can be tried again.
  server_.reset();
  start(port_);
}

int RefServer::port() const { return port_; }
std::string RefServer::base_url() const { return server_->base_url(); }
iiface_server::Server& RefServer::server() { return *server_; }

void RefServer::install_host_config(const std::string& path, int log_level,
                                    const std::map<std::string, std::string>& wexa) {
  std::string log_file = path + ".log";
  std::string err = server_->write_host_config(path, log_file, log_level, wexa);
  if (!err.empty()) throw std::runtime_error(err);
  // The variable is process-wide and still names path after this object is destroyed.
  setenv("INDEX_IFACE_HOST_CONFIG", path.c_str(), 1);
  if (!host_config::Reload()) throw std::runtime_error("host configuration [" + path + "] not accepted");
}

}  // namespace iiface_test
