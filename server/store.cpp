#include "store.h"

#include "store_engines.h"

namespace iiface_server {

bool Store::is_pg_url(const std::string& location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Store> Store::Open(const std::string& location, bool durable, std::string* error) {
  return is_pg_url(location) ? open_pg_store(location, error) : open_sqlite_store(location, durable, error);
}

std::string Store::root_guid(uint64_t subclient) { return "root-" + std::to_string(subclient); }
std::string Store::root_version_guid(uint64_t subclient) {
  return "root-version-" + std::to_string(subclient);
}
std::string Store::derived_version_guid(const std::string& object_guid, bool extent, int64_t extent_number) {
  // The extent number keeps the extents of one file apart (and apart from the file itself), which
  // one row per (subclient, version GUID) requires.
  return extent ? object_guid + "#extent" + std::to_string(extent_number) : object_guid;
}

}  // namespace iiface_server
