// Test support: an interface object for one share of a reference server, set up as a file server
// sets it up, and records put straight into the server's index as delivered collect files would put
// them there.
//
// A RemoteShare borrows its RefServer, which must outlive it; the host configuration it installs
// (INDEX_IFACE_HOST_CONFIG) points at that server and is process-wide, so one test uses one server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "entry_line.h"
#include "iface_peer.h"
#include "index_iface.h"
#include "ref_server.h"
#include "server.h"
#include "store.h"

namespace iiface_test {

using change = std::pair<index_iface_props::ops, index_iface_props>;

constexpr long long kNs = 1000000000LL;

// A namespace item of the share: a regular file unless mode says otherwise.
inline index_iface_props item_record(const std::string& object, const std::string& version,
                                     const std::string& parent, const std::string& path, long long vtime_sec,
                                     uint32_t mode = 0100644) {
  index_iface_props p;
  p.object_guid = object;
  p.version_guid = version;
  p.parent_guid = parent;
  p.path = path;
  p.mode_valid = true;
  p.mode = mode;
  p.size = 4096;
  p.uid_valid = true;
  p.uid = 1000;
  p.gid_valid = true;
  p.gid = 100;
  p.atime = p.ctime = p.mtime = vtime_sec;
  p.vtime = vtime_sec * kNs;
  p.vtime_sec = vtime_sec;
  p.extent_present = 0;
  p.is_extent = 0;
  return p;
}

// One data extent of the file `file`.
inline index_iface_props extent_record(const std::string& file, const std::string& version, long long number,
                                       long long vtime_sec) {
  index_iface_props p;
  p.object_guid = file;
  p.parent_guid = file;
  p.version_guid = version;
  p.is_extent = 1;
  p.extent_number = number;
  p.size = 65536;
  p.vtime = vtime_sec * kNs;
  p.vtime_sec = vtime_sec;
  return p;
}

// The deletion of a version at dtime_sec.
inline index_iface_props deletion_of(index_iface_props p, long long dtime_sec) {
  p.dtime = dtime_sec;
  return p;
}

// A share whose index server's web server runs on the share's own client: the host configuration that
// the server writes names the job-results directory and host name of that client only.
inline ShareConfig served_share(ShareConfig s = ShareConfig{}) {
  s.web_server_client_id = static_cast<int>(s.client_id);
  return s;
}

class RemoteShare {
 public:
  RemoteShare(RefServer& server, ShareConfig share, bool case_sensitive = true)
      : server_(server), share_(std::move(share)) {
    root_dir_ = dir_.path() + "/index";
    args_ = index_iface_peer::make_args(root_dir_.c_str(), share_name_.c_str(), nullptr, share_.subclient_id);
    args_.caseSensitiveSearch = case_sensitive;
    args_.flush_after_seconds = 3600;
    iface_ = std::make_unique<index_iface>(args_);
  }

  int init() { return iface_->init(); }
  index_iface& iface() { return *iface_; }
  index_iface_peer peer() { return index_iface_peer(*iface_); }
  const ShareConfig& share() const { return share_; }
  std::string sync_folder() const { return "/" + std::to_string(share_.sync_folder); }
  std::string root_guid() const { return iiface_server::Store::root_guid(share_.subclient_id); }
  const std::string& index_root_dir() const { return root_dir_; }
  // Destroys the interface object and builds a fresh one for the same share (a restart).
  void rebuild() {
    iface_.reset();
    iface_ = std::make_unique<index_iface>(args_);
  }
  void destroy() { iface_.reset(); }

  // Applies the changes to the index as one collect file.
  void index_changes(const std::vector<change>& changes) {
    std::string content;
    for (const change& c : changes) content += build_entry_line(c.first, c.second, false, sync_folder());
    std::string err = server_.server().store().apply_collect(share_.subclient_id, content);
    ASSERT_EQ("", err);
  }

 private:
  RefServer& server_;
  ShareConfig share_;
  TempDir dir_;
  std::string root_dir_;
  std::string share_name_ = "share";
  index_iface::args args_;
  std::unique_ptr<index_iface> iface_;
};

// Installs the server's host configuration in a directory of the test's own.
class HostConfig {
 public:
  // The hook file that would hold deliveries back lies in the same directory, where no other test
  // creates it.
  explicit HostConfig(RefServer& server, int log_level = -1, std::map<std::string, std::string> wexa = {}) {
    wexa.emplace("nDisableJournalSave", "1");
    wexa.emplace("sNoFlushHookFile", dir_.path() + "/no_flush_hook");
    server.install_host_config(dir_.path() + "/host.ini", log_level, wexa);
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace iiface_test
