// A fixture with a reference server and the plain HTTP exchanges of docs/protocol.md.
#pragma once

#include "server_test_util.h"

namespace server_test {

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(std::vector<iiface_test::ShareConfig> shares = {iiface_test::ShareConfig{}})
      : shares_(shares), ref_(std::make_unique<iiface_test::RefServer>(shares)) {}

  const iiface_test::ShareConfig& share(size_t k = 0) const { return shares_[k]; }
  iiface_server::Server& server() { return ref_->server(); }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", ref_->port());
    c.set_read_timeout(60, 0);
    return c;
  }
  std::string tx_base(uint64_t sc) { return "/index/" + std::to_string(sc) + "/transactions"; }

  // Submits a collect file; the HTTP status and the answer's trans_id (or "").
  std::pair<int, std::string> submit(const std::string& body, uint64_t sc = 0) {
    auto res = client().Post(tx_base(sc ? sc : share().subclient_id) + "?job_type=28", body, "application/octet-stream");
    if (!res) return {-1, ""};
    return {res->status, value_of(res->body, "trans_id")};
  }
  // Waits for a transaction's end; its status, or -HTTP status.
  int wait(const std::string& id, uint64_t sc = 0, int timeout_ms = 30000) {
    auto res = client().Get(tx_base(sc ? sc : share().subclient_id) + "/" + id + "/wait?timeout_ms=" +
                            std::to_string(timeout_ms));
    if (!res) return -1;
    if (res->status != 200) return -res->status;
    return std::stoi(value_of(res->body, "status"));
  }
  // Submits and waits: the final status of the transaction.
  int apply(const std::string& body, uint64_t sc = 0) {
    auto sub = submit(body, sc);
    if (sub.first != 200) return -sub.first;
    return wait(sub.second, sc);
  }
  Answer search(const Search& s) {
    auto res = client().Post("/RKWebService.svc/doWebSearch", s.xml(), "application/xml");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "search exchange failed";
      return {};
    }
    return read_answer(res->body);
  }
  std::vector<std::string> versions(const Answer& a) {
    std::vector<std::string> out;
    for (const Found& f : a.items) out.push_back(f.version_guid);
    return out;
  }

 public:
  static std::string value_of(const std::string& body, const std::string& key) {
    size_t p = body.find(key + "=");
    if (p == std::string::npos) return "";
    size_t e = body.find('\n', p);
    return body.substr(p + key.size() + 1, e == std::string::npos ? std::string::npos : e - p - key.size() - 1);
  }

 protected:
  std::vector<iiface_test::ShareConfig> shares_;
  std::unique_ptr<iiface_test::RefServer> ref_;
};

}  // namespace server_test
