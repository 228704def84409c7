// The index store: every version of every item of every subclient, in one SQLite database (WAL).
//
// Paths are not sent by the library (collect lines carry leaf names); the store derives each
// version's full path from its parent chain: the newest version of the parent object, up to the
// subclient's root item, whose path is the sync folder ("/5"). The full path is kept in the row and
// rewritten for everything below an object whose path changes (rename, move, late parent), so that
// path queries are index lookups.
//
// Thread-safe: one writer connection (writer_mutex_) applies collect files; searches run on a pool
// of reader connections, which WAL lets read beside the writer. Every SQL statement binds its
// values; nothing from a request or a collect line becomes SQL text.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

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

class Store {
 public:
  // Opens (creating when absent) the database at path. Null and *error on failure. With durable, a
  // write has reached stable storage when it returns (synchronous=FULL); without it, a write survives
  // a crash of the process but the last ones may be lost at a power loss (synchronous=NORMAL).
  static std::unique_ptr<Store> Open(const std::string& path, bool durable, std::string* error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the subclient's root item (object GUID root_guid(sc), path sync_folder) or moves it,
  // and the paths of everything below it, to sync_folder when the configuration changed.
  // Returns "" or the reason.
  std::string ensure_root(uint64_t subclient, const std::string& sync_folder);
  static std::string root_guid(uint64_t subclient);
  static std::string root_version_guid(uint64_t subclient);
  // The version GUID of a version whose line names none and that no stored version stands for (an
  // ADD without VGID; an UPD or DEL without one of an unknown object): the object GUID for a
  // namespace item, "<object GUID>#extent<N>" for extent N of a file (-1 when unnumbered). Derived
  // from the line alone, so that the line applied again names the same version.
  static std::string derived_version_guid(const std::string& object_guid, bool extent, int64_t extent_number);

  // Applies a whole collect file in one SQLite transaction. "" on success, and *lines (when given)
  // the entry lines applied; otherwise the reason ("line 3: ...") and nothing of the file is applied.
  std::string apply_collect(uint64_t subclient, std::string_view content, uint64_t* lines = nullptr);
  // Bytes the store takes on disk: the database file and its write-ahead log.
  uint64_t disk_bytes() const;

  // Runs a search. "" and *out on success, otherwise the reason.
  std::string search(const StoreQuery& query, std::vector<StoredItem>* out);

  // SQLite's plan for the search (EXPLAIN QUERY PLAN, one step a line), so that a test can see that
  // each kind of query is answered from an index. "" when it cannot be planned.
  std::string query_plan(const StoreQuery& query);

  // Every version of the subclient, the root item included, in insertion order.
  std::vector<StoredItem> items(uint64_t subclient);
  // Records that the extent version is backed up in archive file afile_id (0 = not backed up).
  bool set_archive_file(uint64_t subclient, const std::string& version_guid, int64_t afile_id);

  struct Conn;        // a connection with its prepared statements
  struct BuiltQuery;  // a search's statement and the values bound to it

 private:
  explicit Store(std::string path);
  std::unique_ptr<Conn> take_reader(std::string* error);
  void give_reader(std::unique_ptr<Conn> conn);
  std::string run_search(const BuiltQuery& query, std::vector<StoredItem>* out);

  // The whole ordered results of the last searches that asked for a later page, each with the store
  // state it was computed in (write_gen_): the later pages of a browse come from it instead of
  // sorting every child again for each page. Guarded by pages_mutex_.
  struct whole_result {
    std::string key;  // the statement and its bindings, without the page
    uint64_t gen = 0;
    std::vector<StoredItem> rows;
  };
  std::mutex pages_mutex_;
  std::deque<whole_result> pages_;
  // Counts writes: moved on before and after every write, so that a result computed while one ran
  // is never taken for the state after it.
  std::atomic<uint64_t> write_gen_{0};

  const std::string path_;
  std::mutex writer_mutex_;
  std::unique_ptr<Conn> writer_;  // guarded by writer_mutex_
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Conn>> readers_;  // idle reader connections; guarded by readers_mutex_
};

}  // namespace iiface_server
