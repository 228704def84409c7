// The rename cache: for every rename recorded since the last successful flush, the old path and the
// new one, so that a find by path stops resolving the old path at once.
//
// Entries live in the host's generic two-key cache (key 1: old path, key 2: new path); each element
// owns its index_iface_renamed_item, and the cache's release callback frees both. The interface's
// cl_lock guards both generations (index_iface::cur_ren_cache, old_ren_cache).
#pragma once

#include <cstdint>
#include <string>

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

// Copies of text crossing between the library and the search messages.
std::string string_from_rkstring(const std::string& s);
std::string string_to_rkstring(const std::string& s);
