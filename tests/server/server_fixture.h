// A fixture with a reference server and the plain HTTP exchanges of docs/protocol.md.
#pragma once

#include <fstream>

#include "collect_handler.h"
#include "curl_pool.h"
#include "server_test_util.h"

namespace server_test {

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(std::vector<iiface_test::ShareConfig> shares = {iiface_test::ShareConfig{}})
      : shares_(shares), ref_(std::make_unique<iiface_test::RefServer>(shares)), pool_(4) {}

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
  // Delivers a collect file as the library does, through the host's collect handler: the final
  // status of the transaction, or -errno of the handler's error.
  int apply(const std::string& body, uint64_t sc = 0) {
    sc = sc ? sc : share().subclient_id;
    std::string file = files_.path() + "/collect_" + std::to_string(++files_made_) + ".rkf";
    std::ofstream(file, std::ios::binary) << body;
    CTesselCollectHandler handler(0, sc, "mangled", ref_->base_url(), "", nullptr, share().client_id,
                                  "fileserver", files_.path());
    App::ProcessingStatus status = App::ProcessingStatus_UNKNOWN;
    CZoError err = handler.SubmitNewTransaction(status, EScanJobType_NFS_INDEX, {file}, false);
    if (!err.IsError()) err = handler.WaitForTransaction(status, true, nullptr, nullptr, 500, EScanJobType_NFS_INDEX);
    if (err.IsError()) return -FXErrorUtil::GetErrNo(err);
    return static_cast<int>(status);
  }
  // Runs a search as the library does, through the host's HTTP client pool.
  Answer search(const Search& s) {
    std::string url = ref_->base_url() + "RKWebService.svc/doWebSearch";
    std::string body = s.xml(), extra, response;
    CurlWrapperCacheNode* node = pool_.PopCurlWrapper();
    if (!node) {
      ADD_FAILURE() << "no HTTP client";
      return {};
    }
    int rc = GetCurlResponse2(node, url, body, extra, response);
    pool_.PutCurlWrapper(node, rc < 0);
    if (rc < 0) {
      ADD_FAILURE() << "search exchange failed: " << rc;
      return {};
    }
    return read_answer(response);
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
  CurlWrapperCache pool_;
  iiface_test::TempDir files_;  // collect files handed to the collect handler
  int files_made_ = 0;
};

}  // namespace server_test
