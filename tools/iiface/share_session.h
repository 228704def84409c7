// One share opened through the library: the index_iface object of the file server's part, started
// with init() and stopped with a final flush.
//
// A share is recorded by one process at a time (the share lock in the data directory). A lookup
// command that finds the share busy opens a reader view instead: an interface object of its own
// (share suffix "reader-<pid>", with an empty collect directory that is removed afterwards), which
// answers from the index server only, since the pending changes belong to the other process.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "index_iface.h"
#include "workspace.h"

namespace iiface_tool {

struct SessionOptions {
  uint32_t flush_after_count = 1000;
  int32_t flush_after_seconds = 5;
  bool allow_reader = false;  // lookups: fall back to a reader view when the share is busy
};

// Records owned by a browse result; freed through the library.
class BrowseList {
 public:
  explicit BrowseList(index_iface& iface) : iface_(iface) {}
  ~BrowseList() { iface_.delete_browse_memory(items); }
  BrowseList(const BrowseList&) = delete;
  BrowseList& operator=(const BrowseList&) = delete;
  // By path, then extent number, then version time.
  std::vector<const index_iface_props*> sorted_by_path() const;
  std::list<index_iface_props*> items;

 private:
  index_iface& iface_;
};

class ShareSession {
 public:
  // Constructs the interface object and runs init(); dies with the library's result and the log's
  // path when it fails. The host configuration must have been written (Backend) before.
  ShareSession(const Workspace& ws, const ShareInfo& share, const SessionOptions& options);
  // Destroys the interface object without flushing (unflushed changes stay in the journal and are
  // replayed by the next start); a reader view's collect directory is removed.
  ~ShareSession();
  ShareSession(const ShareSession&) = delete;
  ShareSession& operator=(const ShareSession&) = delete;

  index_iface& iface() { return *iface_; }
  const ShareInfo& share() const { return share_; }
  bool reader_view() const { return reader_; }

  // flush(); dies naming what on failure.
  int flush(const char* what = "flush");
  // The share root's object GUID, as the index server holds it (looked up once).
  const std::string& root_guid();

  // Lookups; 0 or the library's result. at_ns 0 means now; version empty means any version.
  int find_path(const std::string& path, long long at_ns, const std::string& version, index_iface_props& out);
  int find_guid(const std::string& guid, long long at_ns, const std::string& version, index_iface_props& out);
  int list_dir(const std::string& path, long long at_ns, BrowseList& out);
  // The children of an object wherever it is (by parent GUID), as the index server holds them.
  int list_children(const std::string& guid, long long at_ns, BrowseList& out);
  int list_extents(const std::string& guid, long long at_ns, BrowseList& out);

  // Counter values from get_counters, by their key without the "index." prefix.
  uint64_t counter(const std::string& name);
  // The data directory may lie inside the share's tree: it is never recorded (a watch of it would
  // record its own journal appends without end).
  bool is_own_data(const std::string& disk_path) const { return disk_path == ws_.dir(); }
  std::string log_hint() const;

 private:
  const Workspace& ws_;
  ShareInfo share_;
  FileLock lock_;
  bool reader_ = false;
  std::string suffix_;
  std::string index_root_;  // args_ points into it
  std::string root_guid_;
  index_iface::args args_;
  std::unique_ptr<index_iface> iface_;
};

// The selector of a lookup: at_ns 0 = now.
index_iface_browse_fields selector(long long at_ns, const std::string& version);

}  // namespace iiface_tool
