// The request texts of the query kinds, kept by each interface object so that a find does not build
// and write the same request message again for every key.
//
// A kind's text is its request written once with a placeholder for the key and cut around it; a
// request is then the two parts with the key between them, the very bytes that building the message
// and writing it give (index_iface_rksearch.cpp). Only what the parts can stand for is served: the
// first page (start 0) of a query without a time window, whose key the message writer writes as it
// is. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "index_iface.h"

struct rksearch_kind;
struct rksearch_context;

class rksearch_request_texts {
 public:
  rksearch_request_texts();
  ~rksearch_request_texts();
  rksearch_request_texts(const rksearch_request_texts&) = delete;
  rksearch_request_texts& operator=(const rksearch_request_texts&) = delete;

  // Sets out to the serialized request of kind (a kind of rksearch_kinds) for ctx and fields at start
  // 0 and returns true; false, with out untouched, for a request the kept parts cannot stand for.
  bool text(const rksearch_kind& kind, const rksearch_context& ctx, const index_iface_browse_fields& fields,
            std::string& out);

 private:
  struct parts;  // one kind's text for one context
  static constexpr int kKinds = 6;  // RKS_QUERY_COUNT
  std::mutex mu_;
  std::shared_ptr<const parts> kept_[kKinds];  // guarded by mu_; replaced whole, read outside it
};
