// The index server's web search: reads a serialized RKSearchReq, runs it against the store and
// writes a serialized RKSearchResp. Every request gets a response; one that cannot be served
// (unreadable, unknown subclient, wrong user or cloud, unsupported filter or option, out-of-range
// paging) carries an error list and no results.
#pragma once

#include <string>

#include "server_config.h"
#include "store.h"

namespace iiface_server {

// Error codes of the response's error list.
enum SearchErrorCode {
  kSearchBadRequest = 22,   // the request cannot be read or asks for something unsupported
  kSearchNotAllowed = 13,   // subclient, user or cloud do not belong together
  kSearchStoreFailed = 5,   // the store could not run the query
};

// Reads the request into *query. "" or the reason; *code is set on failure.
std::string parse_search_request(const ServerConfig& config, const std::string& request,
                                 StoreQuery* query, int* code);

// The full response for a request. *refused receives the reason when it answers an error.
std::string run_web_search(const ServerConfig& config, Store& store, const std::string& request,
                           std::string* refused);
// A response that carries only one error.
std::string search_error_response(int code, const std::string& text);

}  // namespace iiface_server
