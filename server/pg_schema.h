// The PostgreSQL schema of the store and of the transaction table, created and upgraded by the
// server: store_meta holds the schema's version, and each step up runs once, under an advisory
// lock, so that several processes starting together neither race nor repeat a step.
#pragma once

#include <string>

namespace iiface_server {

class PgConn;

// "" once the schema is at the current version, otherwise the reason.
std::string create_or_upgrade_schema(PgConn* conn);

}  // namespace iiface_server
