#include "http_client.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "fault_seam.h"
#include "host_config.h"

namespace http_client {
namespace {

constexpr long kDefaultTimeoutMs = 30000;
// A connection that cannot be made within this long is not going to be made; the rest of the total
// limit is left for the answer.
constexpr long kMaxConnectTimeoutMs = 10000;

// libcurl's global state is set up once per process and never torn down: detached threads of the
// library may still run exchanges while the process exits.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  bool overflow = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  Sink* sink = static_cast<Sink*>(user);
  size_t bytes = size * count;
  if (sink->body->size() + bytes > kMaxResponseBytes) {
    sink->overflow = true;
    return 0;  // makes curl fail the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, bytes);
  return bytes;
}

// The options every exchange sets; set again each time because a handle is reused across kinds.
void SetCommonOptions(CURL* curl, const std::string& url, long timeout_ms) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, kMaxConnectTimeoutMs));
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
}

// Runs the exchange whose method and body the caller has set, and clears every option that points
// into this frame so that the reused handle never holds a dangling pointer.
Reply Perform(CURL* curl, const std::string& url, curl_slist* headers, long extra_timeout_ms) {
  Reply reply;
  if (int injected = fault_seam::Check(fault_seam::Op::kHttp, url)) {
    reply.code = CURLE_COULDNT_CONNECT;
    reply.injected_errno = injected;
    char text[128];
    reply.error = std::string("injected failure: ") + strerror_r(injected, text, sizeof text);
    return reply;
  }
  if (!curl) {
    reply.code = CURLE_FAILED_INIT;
    reply.error = "no HTTP client handle";
    return reply;
  }
  char error_text[CURL_ERROR_SIZE] = "";
  Sink sink{&reply.body};
  SetCommonOptions(curl, url, TimeoutMs() + std::max(0L, extra_timeout_ms));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  reply.code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  if (reply.code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }
  reply.body.clear();
  if (sink.overflow)
    reply.error = "answer larger than " + std::to_string(kMaxResponseBytes) + " bytes";
  else
    reply.error = *error_text ? error_text : curl_easy_strerror(reply.code);
  return reply;
}

}  // namespace

Handle::Handle() {
  GlobalInit();
  curl_ = curl_easy_init();
}

Handle::~Handle() {
  if (curl_) curl_easy_cleanup(curl_);
}

void Handle::Renew() {
  if (curl_) curl_easy_cleanup(curl_);
  curl_ = curl_easy_init();
}

int Reply::TransportErrno() const {
  if (injected_errno) return injected_errno;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return ECONNREFUSED;
    case CURLE_OPERATION_TIMEDOUT:
      return ETIMEDOUT;
    default:
      return EIO;
  }
}

Reply Post(CURL* handle, const std::string& url, const std::string& body, const char* content_type,
           long extra_timeout_ms) {
  std::string type_header = std::string("Content-Type: ") + content_type;
  curl_slist* headers = curl_slist_append(nullptr, type_header.c_str());
  // Without this curl announces large bodies with "Expect: 100-continue" and waits a round trip
  // (or a second, when the server stays silent) before sending them.
  headers = curl_slist_append(headers, "Expect:");
  if (handle) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  Reply reply = Perform(handle, url, headers, extra_timeout_ms);
  curl_slist_free_all(headers);
  return reply;
}

Reply Get(CURL* handle, const std::string& url, long extra_timeout_ms) {
  if (handle) curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  return Perform(handle, url, nullptr, extra_timeout_ms);
}

long TimeoutMs() {
  long long value = 0;
  if (host_config::GetNumber("host", "http_timeout_ms", value) && value > 0) return static_cast<long>(value);
  return kDefaultTimeoutMs;
}

std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace http_client
