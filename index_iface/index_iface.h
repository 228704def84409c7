// index_iface: the interface object through which a file server records namespace changes of one
// share and looks items up in the share's index.
//
// The file server constructs one index_iface per share, calls init() once, then records changes
// (add_item, update_item, delete_item, rename_item) and looks items up (find_*, browse_*) from any of
// its threads, and finally destroys the object (optionally after cleanup()). Every change is cached in
// memory and appended to a local journal before the call returns; a flush thread delivers pending
// changes in batches to the index server. Results are 0 or an errno-style code; nothing is thrown.
//
// This header needs the standard library alone, and the shared library exports what it declares and
// nothing else; the object's state lives behind it (iiface_state.h, internal).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>


#define IIFACE_EXPORT __attribute__((visibility("default")))
// Nanoseconds since the epoch.
typedef long long index_iface_time_t;

inline index_iface_time_t index_iface_sec_to_ns(long long seconds) {
  return static_cast<index_iface_time_t>(seconds * 1000000000LL);
}

// One file-system object or one data extent, in and out of every operation. Numeric fields are "set"
// when they differ from their not-set value; mode, uid and gid only through their flags; strings when
// not empty.
struct IIFACE_EXPORT index_iface_props {
  enum ops { IDX_OP_NONE = 0, IDX_OP_ADD = 1, IDX_OP_UPD = 2, IDX_OP_DEL = 3, IDX_OP_REN = 4 };

  ops idx_ops = IDX_OP_NONE;
  std::string name;
  std::string path;
  std::string version_guid;
  std::string object_guid;
  std::string parent_guid;
  bool mode_valid = false;
  uint32_t mode = 0xFFFFFFFFu;
  int64_t size = -1;
  bool uid_valid = false;
  uint32_t uid = 0xFFFFFFFFu;
  bool gid_valid = false;
  uint32_t gid = 0xFFFFFFFFu;
  int64_t atime = -1;
  int64_t ctime = -1;
  int64_t mtime = -1;
  int64_t dtime = -1;
  index_iface_time_t vtime = -1;
  int64_t vtime_sec = -1;
  int32_t extent_present = -1;
  int64_t extent_size = -1;
  std::string link_target;
  int32_t is_extent = -1;
  int64_t extent_number = -1;
  uint32_t opaque1 = 0xFFFFFFFFu;
  int64_t opaque2 = -1;
  int64_t opaque3 = -1;
  std::string xattr;
  std::map<std::string, std::string> custom_props;
};

// The query selector. Strings are borrowed from the caller for the duration of a call.
struct IIFACE_EXPORT index_iface_browse_fields {
  index_iface_browse_fields();  // real_before_time = now, in nanoseconds
  index_iface_time_t real_before_time;
  const char* path = nullptr;
  const char* object_guid = nullptr;
  const char* version_guid = nullptr;
  long long before_time = 0;  // seconds; when not 0 replaces real_before_time as the upper bound
  long long after_time = 0;   // seconds; lower bound
};

// Writes the process-wide timing figures under label when timing is enabled.
IIFACE_EXPORT void index_iface_log_perf_counters(const std::string& label);

class iiface_state;

class IIFACE_EXPORT index_iface {
 public:
  struct args {
    uint64_t subclient_id = 0;
    uint32_t flush_after_count = 0;
    int32_t flush_after_seconds = 0;
    bool caseSensitiveSearch = true;
    const char* index_root_dir = nullptr;
    const char* share_name = nullptr;
    const char* share_suffix = nullptr;
  };

  explicit index_iface(args& a);  // a failed allocation leaves an object whose calls answer 12
  ~index_iface();
  index_iface(const index_iface&) = delete;
  index_iface& operator=(const index_iface&) = delete;

  // Lifecycle.
  int init();
  void cleanup();
  unsigned int get_num_async_browses();
  void stop_async_browses();

  // Change recording.
  int add_item(const index_iface_props& props);
  int update_item(const index_iface_props& props);
  int delete_item(const index_iface_props& props);
  int rename_item(const index_iface_props& props, const std::string& source_dir_guid,
                  const std::string& old_path, bool flush_now);
  int flush();

  // Lookups. Browse results are owned by the caller's list until delete_browse_memory.
  int find_by_guid(const index_iface_browse_fields& fields, index_iface_props& props);
  int find_by_path(const index_iface_browse_fields& fields, index_iface_props& props);
  int browse_by_guid(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items);
  int browse_by_path(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items);
  int browse_file_extents(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items);
  int browse_extents_not_backedup(std::list<index_iface_props*>& items);
  void delete_browse_memory(std::list<index_iface_props*>& items);

  // Counters and status.
  void get_counters(std::map<std::string, std::string>& out);
  void clear_counters();
  std::string get_flush_status_msg();
  std::string get_query_status_msg();
  void dump_caches();

 private:
  friend struct iiface_access;  // the library's own view of the state
  std::unique_ptr<iiface_state> state_;  // owned; null only when its allocation failed
};
