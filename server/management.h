// The management server's three operations: a client's properties (its index server and user),
// the index server list of a web server client, and a user's sync web folder.
//
// Each takes the serialized request and fills the serialized response. An unknown client, web
// server or user gets an empty list, which is how the library learns that nothing is configured
// for it. A request that cannot be parsed gets false (HTTP 400).
#pragma once

#include <string>

#include "server_config.h"

namespace iiface_server {

// Handles operation op ("xml" or "sp" channel). False when the operation is unknown for that channel
// or the request unreadable; *response then holds the reason.
bool handle_management(const ServerConfig& config, const std::string& channel, unsigned long op,
                       const std::string& request, std::string* response);

}  // namespace iiface_server
