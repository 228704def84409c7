// The read-only view of the past in a mount: MOUNTPOINT/<dir>/TIME/PATH is PATH as the index held it
// at TIME (any time text that `find --at` takes), answered by the library's finds and browses with a
// time bound. <dir> itself lists nothing; a TIME that is not a time is not there.
//
// The index holds metadata, not old data: a file there opens only when the version it had at TIME
// is still its current one (the same object, the same version GUID, and SOURCE agreeing), and then
// reads the current data. Any other open fails with ENODATA and a line on stderr saying why. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "fs_record.h"

namespace iiface_tool {

class ShareSession;

class PastView {
 public:
  // dir_name: the view's folder below the mount's root. root: SOURCE's absolute path.
  PastView(ShareSession& session, const GuidSpace& guids, const std::string& root, const std::string& dir_name);

  // Whether a mount path ("/x/y") lies in the view.
  bool holds(const char* path) const;
  // The operations on a path that holds() accepts; each returns 0 or a negative errno.
  int stat(const char* path, struct stat& st);
  int list(const char* path, std::vector<std::string>& names);
  int link_target(const char* path, std::string& target);
  // An fd open for reading on the current data, when that is the data the entry had at TIME.
  int open_data(const char* path, int& fd);

 private:
  struct Where {
    bool top = false;      // the view's folder itself
    long long at_ns = 0;
    std::string share_path;
  };
  int where(const char* path, Where& w) const;
  int find(const Where& w, index_iface_props& out);

  ShareSession& session_;
  const GuidSpace& guids_;
  std::string root_;
  std::string prefix_;  // "/" + dir_name
};

}  // namespace iiface_tool
