// Request channels to the management server ([host] management_url), over HTTP as docs/protocol.md
// describes. Each object serves one request at a time.
#pragma once

#include <string>

class App_ExecuteSP {
 public:
  // POSTs request to {management_url}sp/{operation}; fills response with the answer body.
  // 0 on success; the HTTP status, or -1 without an answer (no address, refused, timed out).
  int executeStoredProcedure(unsigned long operation, const std::string& request, std::string& response,
                             void* reserved);
};

class XMLHandler {
 public:
  // POSTs xml to {management_url}xml/{operation}; on success xml is replaced by the answer body.
  // 0 on success; otherwise the HTTP status or -1, and error receives the answer body or the
  // transport error text.
  int handleXMLReq(unsigned long kind, unsigned long operation, std::string& xml, std::string& error,
                   std::string reserved, unsigned long flags);
};
