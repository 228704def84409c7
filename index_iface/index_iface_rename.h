// The rename cache: for every rename recorded since the last successful flush, the old path and the
// new one, so that a find by path stops resolving the old path at once.
//
// Entries live in the host's generic two-key cache (key 1: old path, key 2: new path); each element
// owns its index_iface_renamed_item, and the cache's release callback frees both. The interface's
// cl_lock guards both generations (generation::renames of iiface_state::cur and old).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "generic_cache.h"

struct index_iface_props;

struct index_iface_renamed_item {
  std::string old_path;  // key 1
  std::string path;      // key 2
  std::string object_guid;
  std::string version_guid;
  std::string parent_guid;  // the destination directory
  bool mode_valid = false;
  uint32_t mode = 0;
  int64_t ctime = -1;  // seconds: when the rename happened
  int64_t dtime = -1;
  int64_t vtime = -1;  // nanoseconds
};

// One rename to store in the rename cache: its element and entry, made before the rename changes
// anything, since making them is where memory can run out (std::bad_alloc). Owns both until the cache
// has taken the element.
class rename_cache_entry {
 public:
  rename_cache_entry(const index_iface_props& props, const std::string& old_path);
  rename_cache_entry(const rename_cache_entry&) = delete;
  rename_cache_entry& operator=(const rename_cache_entry&) = delete;

  generic_cache_element* element() const { return element_.get(); }
  const index_iface_renamed_item& item() const { return *item_; }
  void stored();  // the cache owns both now

 private:
  std::unique_ptr<index_iface_renamed_item> item_;
  std::unique_ptr<generic_cache_element> element_;
};

// Copies of text crossing between the library and the search messages.
std::string string_from_rkstring(const std::string& s);
std::string string_to_rkstring(const std::string& s);
