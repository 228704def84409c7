/*
 * Brings a PostgreSQL database up to the newest table layout within a single transaction on the
 * caller's connection. The entry point begins the transaction, takes the lock and calls upgrade(),
 * which compares the recorded version with the number of entries in kSteps and runs the missing
 * ones in order. Errors travel back as text, empty meaning success, and one error undoes the whole
 * run, including steps that had already succeeded.
 */
#ifdef IIFACE_WITH_PG
#include "pg_schema.h"

#include "pg_conn.h"

namespace iiface_server {

namespace {

constexpr int64_t kSchemaLock = 0x69696661;  // the advisory lock key of schema changes

// Step k brings the schema from version k to k + 1.
const char* const kSteps[] = {
    R"SQL(
CREATE TABLE items(
  id BIGSERIAL PRIMARY KEY,
  subclient BIGINT NOT NULL,
  version_guid TEXT NOT NULL,
  object_guid TEXT NOT NULL,
  parent_guid TEXT NOT NULL DEFAULT '',
  leaf_name TEXT NOT NULL DEFAULT '',
  full_path TEXT NOT NULL DEFAULT '',
  dir_path TEXT,
  vtime BIGINT NOT NULL, vtime_sec BIGINT NOT NULL,
  data_type BIGINT NOT NULL DEFAULT 1, cistate BIGINT NOT NULL DEFAULT 1,
  mode BIGINT NOT NULL DEFAULT -1, size BIGINT NOT NULL DEFAULT -1,
  uid BIGINT NOT NULL DEFAULT -1, gid BIGINT NOT NULL DEFAULT -1,
  atime BIGINT NOT NULL DEFAULT -1, ctime BIGINT NOT NULL DEFAULT -1,
  mtime BIGINT NOT NULL DEFAULT -1, dtime BIGINT NOT NULL DEFAULT -1,
  extent_present BIGINT NOT NULL DEFAULT -1, extent_size BIGINT NOT NULL DEFAULT -1,
  is_extent BIGINT NOT NULL DEFAULT 0, extent_number BIGINT NOT NULL DEFAULT -1,
  afile_id BIGINT NOT NULL DEFAULT 0,
  link_target TEXT NOT NULL DEFAULT '', xattr TEXT NOT NULL DEFAULT '',
  custom TEXT NOT NULL DEFAULT '',
  UNIQUE(subclient, version_guid));
CREATE INDEX items_object ON items(subclient, object_guid, is_extent, vtime);
CREATE INDEX items_parent ON items(subclient, parent_guid);
CREATE INDEX items_path_nc ON items(subclient, lower(full_path));
CREATE INDEX items_dir_nc ON items(subclient, lower(dir_path));
CREATE INDEX items_unarchived ON items(subclient, afile_id) WHERE is_extent=1;
CREATE TABLE transactions(
  seq BIGSERIAL PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  subclient BIGINT NOT NULL,
  status INT NOT NULL DEFAULT 1,
  failure TEXT NOT NULL DEFAULT '',
  body BYTEA,
  forced_status INT,
  delivery TEXT);
CREATE INDEX transactions_queued ON transactions(seq) WHERE status=1;
CREATE INDEX transactions_by_subclient ON transactions(subclient, seq);
CREATE TABLE open_transactions(subclient BIGINT PRIMARY KEY, id TEXT NOT NULL);
CREATE TABLE deliveries(seq BIGSERIAL PRIMARY KEY, subclient BIGINT NOT NULL, key TEXT NOT NULL,
  UNIQUE(subclient, key));
)SQL",
};
// Appending a step raises this by itself. A database past a step does not run it again, so editing
// an existing entry reaches only databases still below it.
constexpr int64_t kVersion = sizeof(kSteps) / sizeof(kSteps[0]);

std::string upgrade(PgConn* c) {
  if (!c->exec("CREATE TABLE IF NOT EXISTS store_meta(key TEXT PRIMARY KEY, value BIGINT NOT NULL)"))
    return "cannot create the store's schema: " + c->error();
  PgResult r = c->run("SELECT value FROM store_meta WHERE key='schema_version'");
  if (!r.ok()) return "cannot read the store's schema version: " + c->error();
  // No row means a new database: from version 0 the loop runs kSteps[0] and records 1.
  int64_t version = r.rows() ? r.i(0, 0) : 0;
  // Without this check a newer schema would skip the loop and be reported as current.
  if (version > kVersion)
    return "the store's schema (version " + std::to_string(version) + ") is newer than this server's (" +
           std::to_string(kVersion) + ")";
  for (; version < kVersion; ++version) {
    // A step holds several statements, which PostgreSQL cannot prepare as one, so it goes through
    // exec() and not run().
    if (!c->exec(kSteps[version]))
      return "cannot upgrade the store's schema to version " + std::to_string(version + 1) + ": " + c->error();
    PgParams p;
    p.add(version + 1);
    // The first step inserts the row and later ones overwrite it, in the same transaction as the
    // tables, so version and layout change together.
    if (!c->run("INSERT INTO store_meta(key, value) VALUES('schema_version', $1) ON CONFLICT(key) DO UPDATE"
                " SET value=EXCLUDED.value", p).ok())
      return "cannot record the store's schema version: " + c->error();
  }
  return "";
}

}  // namespace

std::string create_or_upgrade_schema(PgConn* c) {
  if (!c->exec("BEGIN")) return "cannot begin: " + c->error();
  std::string err;
  // Taken before the version is read, so a second process waits here until the first ends.
  // PostgreSQL releases this lock at commit or rollback, hence no unlock.
  if (!c->run("SELECT pg_advisory_xact_lock($1::bigint)", PgParams().add(kSchemaLock)).ok())
    err = "cannot lock the store's schema: " + c->error();
  if (err.empty()) err = upgrade(c);
  if (err.empty() && !c->exec("COMMIT")) err = "cannot commit the store's schema: " + c->error();
  if (!err.empty()) c->exec("ROLLBACK");  // result not examined: nothing of a failed step stays
  return err;
}

}  // namespace iiface_server
#endif
