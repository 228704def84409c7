// The store's engines, opened by Store::Open.
#pragma once

#include <memory>
#include <string>

#include "store.h"

namespace iiface_server {

std::unique_ptr<Store> open_sqlite_store(const std::string& path, bool durable, std::string* error);
// Null and *error "not built with PostgreSQL" when the server was built without libpq.
std::unique_ptr<Store> open_pg_store(const std::string& url, std::string* error);

}  // namespace iiface_server
