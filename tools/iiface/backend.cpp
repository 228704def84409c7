#include "backend.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host_config.h"
#include "log_writer.h"
#include "server.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

constexpr int kWebServerClientId = 2;

// The server side of the registry: one client per share, so that each share has its own user and
// content root ("/" + subclient id); one index server for all.
iiface_server::ServerConfig server_config(const Workspace& ws) {
  iiface_server::ServerConfig c;
  c.machine_name = "iiface-fileserver";
  for (const ShareInfo& s : ws.shares()) {
    iiface_server::ShareEntry e;
    e.subclient_id = s.subclient_id;
    e.client_id = s.subclient_id;
    e.sync_folder = static_cast<int>(s.subclient_id);
    e.user = "iiface-" + s.name;
    e.cloud_id = 7;
    e.server_kind = 1;
    e.web_server_client_id = kWebServerClientId;
    e.jobresults_dir = ws.server_dir() + "/jobresults";
    e.mangled_host_name = "iiface-index-server";
    c.shares.push_back(e);
  }
  return c;
}

std::map<std::string, std::string> wexa_settings(const Workspace& ws) {
  // Copies of every sent journal and collect file would grow without end in a long watch; the
  // hook file lives in the data directory rather than in /tmp.
  return {{"nDisableJournalSave", "1"}, {"sNoFlushHookFile", ws.hook_path()}};
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

Backend::Backend(const Workspace& ws, const BackendOptions& options) : ws_(ws) {
  if (!options.server_url.empty()) {
    url_ = options.server_url;
    if (url_.back() != '/') url_ += '/';
  } else if (server_lock_.try_lock(ws_.server_dir() + "/lock")) {
    start_embedded(options);
  } else {
    url_ = read_first_line(ws_.server_url_file());
    if (url_.empty())
      die("the server of " + ws_.dir() + " is in use by another process that does not announce its address; "
          "pass --server URL",
          kExitBusy);
  }
  write_host_config(options.log_level);
}

Backend::~Backend() {
  if (announced_) unlink(ws_.server_url_file().c_str());
  if (server_) server_->Stop();
}

void Backend::start_embedded(const BackendOptions& options) {
  iiface_server::ServerOptions so;
  so.data_dir = ws_.server_dir();
  so.port = options.port;
  std::string error;
  server_ = iiface_server::Server::Start(server_config(ws_), so, &error);
  if (!server_) die("the reference server did not start: " + error);
  url_ = server_->base_url();
  if (options.announce) {
    write_file_atomically(ws_.server_url_file(), url_ + "\n");
    announced_ = true;
  }
}

void Backend::write_host_config(int log_level) {
  std::string text = server_config(ws_).host_config_text(url_, ws_.log_path(), log_level, wexa_settings(ws_));
  write_file_atomically(ws_.host_config_path(), text);
  setenv("INDEX_IFACE_HOST_CONFIG", ws_.host_config_path().c_str(), 1);
  if (!host_config::Reload()) die(ws_.host_config_path() + ": the host layer cannot read it");
  // The host layer made its log writer when it was loaded, before this configuration existed.
  g_ptrLogWriter = std::make_shared<CFileLogWriter>(ws_.log_path(), log_level);
}

std::string Backend::server_log() const { return server_ ? ws_.server_dir() + "/server.log" : ""; }

std::string Backend::describe() const {
  return embedded() ? "the reference server embedded in this process at " + url_ : "the server at " + url_;
}

}  // namespace iiface_tool
