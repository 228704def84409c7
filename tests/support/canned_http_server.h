// Test support: a loopback HTTP server whose answers the test chooses, for responses that the
// reference server would never give (unreadable or hostile bodies), and a port on which nothing
// listens.
//
// The server listens on 127.0.0.1:<free port> from construction until destruction; every POST is
// answered with the status and body that the responder returns for the request's path and body.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace iiface_test {

struct canned_reply {
  canned_reply(std::string text, int code = 200, const char* type = "text/xml")
      : body(std::move(text)), status(code), content_type(type) {}
  canned_reply(const char* text) : body(text) {}
  std::string body;
  int status = 200;
  const char* content_type = "text/xml";
};

class CannedHttpServer {
 public:
  using responder = std::function<canned_reply(const std::string& path, const std::string& body)>;

  explicit CannedHttpServer(responder answer) : answer_(std::move(answer)) {
    http_.set_tcp_nodelay(true);
    http_.set_keep_alive_max_count(100000);
    http_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      responder answer;
      {
        std::lock_guard<std::mutex> hold(mu_);
        answer = answer_;
      }
      canned_reply reply = answer(req.path, req.body);
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type);
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    // The socket listens from here on: connections made before the loop runs wait in its backlog.
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  ~CannedHttpServer() {
    http_.stop();
    thread_.join();
  }
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_; }
  void set_responder(responder answer) {
    std::lock_guard<std::mutex> hold(mu_);
    answer_ = std::move(answer);
  }

 private:
  httplib::Server http_;
  std::mutex mu_;
  responder answer_;  // guarded by mu_
  std::atomic<int> requests_{0};
  int port_ = -1;
  std::thread thread_;
};

// A loopback address on which nothing listens: a port bound and released again.
inline std::string refused_url() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

}  // namespace iiface_test
