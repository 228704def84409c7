// The index and management server that a command's library object talks to: the reference server
// embedded in this process on a free loopback port (the default), or one already running (--server
// URL, or the one that another iiface process runs on the same data directory, found through
// server/server.url). The constructor writes the library's host configuration (host.ini in the data
// directory) for the shares of the registry and points the library's log at logs/iiface.log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "workspace.h"

namespace iiface_server {
class Server;
}

namespace iiface_tool {

struct BackendOptions {
  std::string server_url;  // empty: embedded (or the running one of this data directory)
  int log_level = 1;       // the library's log level
  int port = 0;            // embedded server: 0 = a free port
  bool announce = false;   // embedded server: write server/server.url for other processes
};

class Backend {
 public:
  Backend(const Workspace& ws, const BackendOptions& options);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const std::string& url() const { return url_; }
  bool embedded() const { return server_ != nullptr; }
  // The embedded server's log (empty when not embedded).
  std::string server_log() const;
  std::string describe() const;

 private:
  void start_embedded(const BackendOptions& options);
  void write_host_config(int log_level);

  const Workspace& ws_;
  FileLock server_lock_;
  std::unique_ptr<iiface_server::Server> server_;
  std::string url_;
  bool announced_ = false;
};

}  // namespace iiface_tool
