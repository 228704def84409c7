#include "mgmt_channel.h"

#include "host_config.h"
#include "http_client.h"
#include "log_writer.h"

namespace {

// Starts at -1, so the early returns below report "no answer" without setting result.
struct Outcome {
  int result = -1;    // 0, the HTTP status of another answer, or -1 without an answer
  std::string text;   // the answer body, or what went wrong
};

// One POST of request to {management_url}{kind}/{operation}. Failures are logged here, where the
// address and the transport error are known.
Outcome PostToManagement(const char* function, const char* kind, unsigned long operation,
                         const std::string& request) {
  Outcome out;
  std::string base = host_config::Get("host", "management_url");
  if (base.empty()) {
    out.text = "no management server address ([host] management_url) in " + host_config::InUse();
    ZO_LOG(-1, function, "MGMT: Error: %s.", out.text.c_str());
    return out;
  }
  if (base.back() != '/') base += '/';
  std::string url = base + kind + "/" + std::to_string(operation);
  http_client::Handle handle;
  http_client::Reply reply = http_client::Post(handle.get(), url, request, "text/xml");
  if (!reply.Answered()) {
    out.text = reply.error;
    ZO_LOG(-1, function, "MGMT: Error: POST [%s] failed: %s.", url.c_str(), reply.error.c_str());
    return out;
  }
  out.text = std::move(reply.body);
  if (reply.status != 200) {
    out.result = static_cast<int>(reply.status);
    ZO_LOG(-1, function, "MGMT: Error: POST [%s] answered with status [%ld].", url.c_str(), reply.status);
    return out;
  }
  out.result = 0;
  return out;
}

}  // namespace

int App_ExecuteSP::executeStoredProcedure(unsigned long operation, const std::string& request,
                                          std::string& response, void* reserved) {
  Outcome out = PostToManagement(
      "int App_ExecuteSP::executeStoredProcedure(unsigned long, const std::string&, std::string&, void*)", "sp",
      operation, request);
  // On failure response stays untouched and the caller gets just the code.
  if (out.result == 0) response = std::move(out.text);
  return out.result;
}

int XMLHandler::handleXMLReq(unsigned long kind, unsigned long operation, std::string& xml, std::string& error,
                             std::string reserved, unsigned long flags) {
  Outcome out = PostToManagement(
      "int XMLHandler::handleXMLReq(unsigned long, unsigned long, std::string&, std::string&, std::string, "
      "unsigned long)",
      "xml", operation, xml);
  // xml is overwritten only on success; after a failure it still holds the request.
  if (out.result == 0)
    xml = std::move(out.text);
  else
    error = std::move(out.text);
  return out.result;
}
