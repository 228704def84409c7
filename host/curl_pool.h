// A pool of HTTP clients (libcurl easy handles with keep-alive) for the index server's web search.
// Pop and Put are thread-safe; a lent client is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

class CurlWrapperCacheNode;  // one pooled client

class CurlWrapperCache {
 public:
  // At most size clients exist at once; PopCurlWrapper waits briefly for one when all are lent and
  // returns null when none comes back in time.
  explicit CurlWrapperCache(long size);
  ~CurlWrapperCache();
  CurlWrapperCache(const CurlWrapperCache&) = delete;
  CurlWrapperCache& operator=(const CurlWrapperCache&) = delete;

  CurlWrapperCacheNode* PopCurlWrapper();
  // Gives a client back; with failed true its connection is discarded before it is lent again.
  void PutCurlWrapper(CurlWrapperCacheNode* node, bool failed);

  // For tests: clients lent now, and clients given back marked failed since construction.
  long LentCount() const;
  long FailedReturns() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// POSTs request to url (Content-Type text/xml) and fills response with the body of a 200 answer.
// Returns the HTTP status (>= 0) on a 200 answer; a negative code otherwise: -(curl error code) for a
// transport failure (refused, timed out, ...), -1000 - status for an HTTP status other than 200.
// extra is reserved (passed empty).
int GetCurlResponse2(CurlWrapperCacheNode* node, std::string& url, std::string& request, std::string& extra,
                     std::string& response);
