// What both store engines share of applying collect files: the Applier, which turns collect lines
// into stored versions and their paths (see store.h for the path model), over the rows an engine
// gives it through StoreRows. An engine reads and writes the rows as suits it: SQLite one
// statement at a time, PostgreSQL from a working set read and written in bulk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "collect_line.h"
#include "store.h"

namespace iiface_server {

// The rows of one subclient, inside the engine's open write transaction.
class StoreRows {
 public:
  virtual ~StoreRows() = default;
  // The newest namespace version of an object (greatest version time, then id).
  struct Newest {
    std::string path;
    int64_t vtime = 0, id = 0;
  };
  struct Found {
    int64_t id = -1;
    StoredItem item;
  };
  struct Child {
    int64_t id;
    std::string object_guid, leaf_name, full_path;
  };
  // (row id, full path, directory path or none)
  using PathChange = std::tuple<int64_t, std::string, std::optional<std::string>>;

  virtual std::optional<Newest> newest(const std::string& object_guid) = 0;
  // Whether a row without a path exists.
  virtual bool has_pathless() = 0;
  // The version with that GUID, whole.
  virtual std::optional<Found> version(const std::string& version_guid) = 0;
  // The same, of which only id, is_extent, leaf_name and full_path need be read.
  virtual std::optional<Found> version_head(const std::string& version_guid) = 0;
  // The newest version of an object among its extents (of that number, when given) or namespace items.
  virtual std::optional<Found> newest_of(const std::string& object_guid, bool extent,
                                         std::optional<int64_t> extent_number) = 0;
  // Writes the version: a new row when id < 0, its id in *new_id. False on failure (see error()).
  virtual bool write(const StoredItem& item, int64_t id, const std::string& full_path,
                     const std::optional<std::string>& dir_path, int64_t* new_id) = 0;
  // Writes item as a new row unless its version is held: 1 when written (its id in *new_id), 0 when
  // held (nothing written), -1 on failure. An engine whose insert finds a held version itself spares
  // the lookup.
  virtual int write_new(const StoredItem& item, const std::string& full_path,
                        const std::optional<std::string>& dir_path, int64_t* new_id) {
    if (version_head(item.version_guid)) return 0;
    return write(item, -1, full_path, dir_path, new_id) ? 1 : -1;
  }
  // Sets the path of every extent of the object.
  virtual bool set_extent_paths(const std::string& object_guid, const std::string& path) = 0;
  // The namespace rows whose parent is parent_guid.
  virtual bool children(const std::string& parent_guid, std::vector<Child>* out) = 0;
  virtual bool set_paths(const std::vector<PathChange>& changes) = 0;
  virtual std::string error() = 0;
};

class Applier {
 public:
  Applier(StoreRows* rows, uint64_t sc) : rows_(rows), sc_(static_cast<int64_t>(sc)) {}
  // Applies one entry. "" or the reason.
  std::string apply(CollectEntry e);
  // After the root moved to path (a changed configuration): rewrites the paths below it.
  std::string root_moved(const std::string& path) { return propagate(Store::root_guid(sc_), path); }

 private:
  using Newest = StoreRows::Newest;
  std::optional<Newest> newest(const std::string& object_guid);
  std::optional<std::string> newest_path(const std::string& object_guid);
  bool pathless_rows();
  void merge(const CollectEntry& e, bool extent, StoredItem* it);
  void derive_path(const StoredItem& it, std::string* full, std::optional<std::string>* dir);
  std::string write(const StoredItem& it, int64_t id, std::string* full_out, int64_t* new_id);
  bool add_new(const CollectEntry& e, bool extent, std::string* err);
  std::string settle(const CollectEntry& e, const StoredItem& item, const std::optional<Newest>& before, int64_t id,
                     const std::string& full, int64_t new_id);
  std::string propagate(const std::string& object_guid, const std::optional<std::string>& path_now);
  std::string failed() { return "store write failed: " + rows_->error(); }

  StoreRows* rows_;
  int64_t sc_;
  std::unordered_map<std::string, std::optional<Newest>> newest_;  // see newest()
  bool pathless_ = false, pathless_known_ = false;                  // see pathless_rows()
};

// Applies the entry lines of content through applier; *applied counts them. "" or "line N: reason".
std::string apply_lines(Applier* applier, std::string_view content, uint64_t* applied);

// Custom properties are kept in one column as "<klen>:<key><vlen>:<value>..." so that any bytes
// survive (the collect lines' coded values are decoded before they come here).
std::string encode_props(const std::map<std::string, std::string>& props);
std::map<std::string, std::string> decode_props(const std::string& text);

// Column list shared by every query that reads whole items; item_from() reads it back from a row
// that answers i(col) and s(col).
extern const char* const kItemColumns;
template <class Row>
StoredItem item_from(const Row& r) {
  StoredItem it;
  it.subclient = static_cast<uint64_t>(r.i(1));
  it.object_guid = r.s(2);
  it.version_guid = r.s(3);
  it.parent_guid = r.s(4);
  it.leaf_name = r.s(5);
  it.full_path = r.s(6);
  int64_t* nums[] = {&it.vtime, &it.vtime_sec, &it.data_type, &it.cistate, &it.mode, &it.size,
                     &it.uid, &it.gid, &it.atime, &it.ctime, &it.mtime, &it.dtime,
                     &it.extent_present, &it.extent_size, &it.is_extent, &it.extent_number,
                     &it.afile_id};
  int col = 7;
  for (int64_t* n : nums) *n = r.i(col++);
  it.link_target = r.s(col++);
  it.xattr = r.s(col++);
  it.custom_props = decode_props(r.s(col));
  return it;
}

std::string join_path(const std::string& dir, const std::string& leaf);

}  // namespace iiface_server
