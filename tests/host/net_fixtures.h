// Shared by the host network tests: a cpp-httplib server on 127.0.0.1:<free port> running on its own
// thread, and a host configuration written into a temporary directory and put in use.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host_config.h"
#include "ref_server.h"

namespace host_test {

// Register handlers on server() before Start(). The server is listening when Start returns; the
// destructor stops it and joins its thread.
class LoopbackHttp {
 public:
  // Keep-alive connections each hold a server thread while open, so there are enough threads for
  // every client a test lends at once.
  explicit LoopbackHttp(size_t threads = 96) {
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000);
  }
  ~LoopbackHttp() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  httplib::Server& server() { return server_; }
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a server that is already running; a test that stops before then would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
};

// A port on which nothing listens: bound once (without listening) to learn a free number, then closed.
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) close(fd);
  EXPECT_GT(port, 0);
  return port;
}

// Writes a host configuration (logging into the directory) and puts it in use until destroyed. body
// continues the [host] section and may open further sections.
class HostConfigFile {
 public:
  explicit HostConfigFile(const std::string& body) {
    path_ = dir_.path() + "/host.ini";
    std::ofstream(path_) << "[host]\nlog_file = " << dir_.path() << "/host.log\nlog_level = 7\n" << body;
    setenv("INDEX_IFACE_HOST_CONFIG", path_.c_str(), 1);
    EXPECT_TRUE(host_config::Reload());
  }
  ~HostConfigFile() {
    unsetenv("INDEX_IFACE_HOST_CONFIG");
    host_config::Reload();
  }
  HostConfigFile(const HostConfigFile&) = delete;
  HostConfigFile& operator=(const HostConfigFile&) = delete;
  const std::string& dir() const { return dir_.path(); }

 private:
  iiface_test::TempDir dir_;
  std::string path_;
};

}  // namespace host_test
