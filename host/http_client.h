// The host layer's one HTTP exchange over libcurl, shared by the client pool, the management channels
// and the collect handler so that every exchange has the same settings: the total time limit of
// [host] http_timeout_ms, TCP_NODELAY, TCP keep-alive, no signals, redirects not followed, only
// http and https, and the fault seam (fault_seam::Op::kHttp) consulted before the exchange.
//
// A Handle owns one easy handle; reusing it for several exchanges reuses its connection (keep-alive).
// A Handle is used by one thread at a time. Nothing here logs: callers name the failure in context.
#pragma once

#include <curl/curl.h>

#include <string>

namespace http_client {

// Largest answer body accepted; a bigger one fails the exchange (CURLE_WRITE_ERROR).
constexpr size_t kMaxResponseBytes = 256u << 20;

// One owned easy handle. Not copyable.
class Handle {
 public:
  Handle();  // curl_easy_init; get() is null when that failed
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return curl_; }
  // Drops the handle with its connection and makes a fresh one (after a failed exchange, so that a
  // broken connection is never reused). get() is null afterwards when the new one could not be made.
  void Renew();

 private:
  CURL* curl_;
};

struct Reply {
  CURLcode code = CURLE_OK;  // CURLE_OK: an answer came (status is set)
  long status = 0;           // HTTP status of the answer; 0 without one
  std::string body;          // the answer body (whatever the status)
  std::string error;         // transport failure text; empty when an answer came
  int injected_errno = 0;    // errno of a failure made by the fault seam; 0 for a real exchange

  bool Answered() const { return code == CURLE_OK; }
  // The errno that describes a transport failure: the injected one, ECONNREFUSED for a refused
  // connection, ETIMEDOUT for a time-out, else EIO.
  int TransportErrno() const;
};

// POSTs body (Content-Type content_type) to url on handle. extra_timeout_ms is added to the
// configured time limit (a long poll that the server may hold open that long).
Reply Post(CURL* handle, const std::string& url, const std::string& body, const char* content_type,
           long extra_timeout_ms = 0);
// GETs url on handle.
Reply Get(CURL* handle, const std::string& url, long extra_timeout_ms = 0);

// [host] http_timeout_ms, default 30000.
long TimeoutMs();

// Percent-encodes text for use as one path segment or query value.
std::string Escape(const std::string& text);

}  // namespace http_client
