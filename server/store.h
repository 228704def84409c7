// The index store: every version of every item of every subclient.
//
// Paths are not sent by the library (collect lines carry leaf names); the store derives each
// version's full path from its parent chain: the newest version of the parent object, up to the
// subclient's root item, whose path is the sync folder ("/5"). The full path is kept in the row and
// rewritten for everything below an object whose path changes (rename, move, late parent), so that
// path queries are index lookups.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace iiface_server {

// One stored version. Numbers are -1 when not set, strings empty.
struct StoredItem {
  uint64_t subclient = 0;
  std::string object_guid, version_guid, parent_guid, leaf_name;
  std::string full_path;  // content path (sync folder + path); empty while the parent chain is broken
  int64_t vtime = -1, vtime_sec = -1;
  int64_t data_type = 1, cistate = 1;
  int64_t mode = -1, size = -1, uid = -1, gid = -1, atime = -1, ctime = -1, mtime = -1, dtime = -1;
  int64_t extent_present = -1, extent_size = -1;
  int64_t is_extent = 0, extent_number = -1;
  int64_t afile_id = 0;  // archive file holding an extent's data; 0 = not backed up
  std::string link_target, xattr;
  std::map<std::string, std::string> custom_props;
};

// What a web search asks of the store (built from an RKSearchReq by search.cpp).
struct StoreQuery {
  uint64_t subclient = 0;
  bool extents = false;  // extent records instead of namespace items
  std::optional<std::string> content_id, exact_path, parent_guid, browse_path;
  bool not_backed_up = false;
  std::vector<std::pair<int64_t, int64_t>> vtime_sec_ranges;  // inclusive
  bool none_visible = false;                                  // IS_VISIBLE false
  std::optional<std::vector<int64_t>> data_types, cistates;
  bool all_versions = false;
  bool case_insensitive = false;
  enum class Sort { kInsertion, kVersionTime, kExtentNumber, kName } sort = Sort::kInsertion;
  bool sort_desc = false;
  enum class Group { kNone, kPath, kExtentNumber } group = Group::kNone;
  int64_t group_limit = 1;  // newest versions kept per group
  int64_t rows = 10, start = 0;
};

// The store's engines: SQLite (store_sqlite.cpp, the default: one file, one process) and
// PostgreSQL (store_pg.cpp: several server processes on one database). Each is thread-safe and
// binds every value of its statements; nothing from a request or a collect line becomes SQL text.
class Store {
 public:
  // Opens the store named by location: a "postgresql://" or "postgres://" URL opens the PostgreSQL
  // engine, anything else is the path of a SQLite database (created when absent). The schema is
  // created or upgraded. Null and *error on failure. With durable, a SQLite write has reached stable
  // storage when it returns (synchronous=FULL); without it, a write survives a crash of the process
  // but the last ones may be lost at a power loss (synchronous=NORMAL). PostgreSQL commits durably
  // unless the database is set otherwise.
  static std::unique_ptr<Store> Open(const std::string& location, bool durable, std::string* error);
  static bool is_pg_url(const std::string& location);
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the subclient's root item (object GUID root_guid(sc), path sync_folder) or moves it,
  // and the paths of everything below it, to sync_folder when the configuration changed.
  // Returns "" or the reason.
  virtual std::string ensure_root(uint64_t subclient, const std::string& sync_folder) = 0;
  static std::string root_guid(uint64_t subclient);
  static std::string root_version_guid(uint64_t subclient);
  // The version GUID of a version whose line names none and that no stored version stands for (an
  // ADD without VGID; an UPD or DEL without one of an unknown object): the object GUID for a
  // namespace item, "<object GUID>#extent<N>" for extent N of a file (-1 when unnumbered). Derived
  // from the line alone, so that the line applied again names the same version.
  static std::string derived_version_guid(const std::string& object_guid, bool extent, int64_t extent_number);

  // Applies a whole collect file in one database transaction. "" on success, and *lines (when given)
  // the entry lines applied; otherwise the reason ("line 3: ...") and nothing of the file is applied.
  // With a key, the key is recorded with the file in the same transaction, and a file whose key
  // is already recorded for the subclient (the same delivery again, a stale one among them) is
  // not applied: "" and *repeated. The last kDeliveriesKept keys of a subclient are kept.
  virtual std::string apply_collect(uint64_t subclient, std::string_view content, uint64_t* lines = nullptr,
                                    const std::string& key = "", bool* repeated = nullptr) = 0;
  static constexpr int kDeliveriesKept = 64;
  // Bytes the store takes on disk (SQLite: the database file and its write-ahead log; PostgreSQL:
  // the item table with its indexes).
  virtual uint64_t disk_bytes() = 0;

  // Runs a search. "" and *out on success, otherwise the reason.
  virtual std::string search(const StoreQuery& query, std::vector<StoredItem>* out) = 0;

  // The engine's plan for the search (one step a line), so that a test can see that each kind of
  // query is answered from an index. "" when it cannot be planned.
  virtual std::string query_plan(const StoreQuery& query) = 0;

  // Every version of the subclient, the root item included, in insertion order.
  virtual std::vector<StoredItem> items(uint64_t subclient) = 0;
  // Records that the extent version is backed up in archive file afile_id (0 = not backed up).
  virtual bool set_archive_file(uint64_t subclient, const std::string& version_guid, int64_t afile_id) = 0;

 protected:
  Store() = default;
};

}  // namespace iiface_server
