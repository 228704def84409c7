// A depth-first walk of a real directory tree that hands each entry, with its parent's object GUID,
// to a visitor. Directories come before what they contain; symbolic links are not followed.
#pragma once

#include <dirent.h>

#include <functional>
#include <string>
#include <vector>

#include "fs_record.h"

namespace iiface_tool {

struct WalkProblem {
  std::string disk_path;
  int err = 0;
};

// What the visitor says about an entry: descend into it (directories only), or not.
enum class Visit { kDescend, kSkip, kStop };

// A directory open while its entries are listed and read: each entry is read by its name in it, so
// that the directory's path is not looked up again for every entry.
class OpenDir {
 public:
  explicit OpenDir(const std::string& path);
  ~OpenDir();
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;

  // The names but "." and "..", sorted so that a walk is repeatable. 0 or an errno (of the opening
  // too).
  int list(std::vector<std::string>& names);
  // read_entry() of the entry name, at disk_path and share_path.
  int read(const std::string& name, const std::string& disk_path, const std::string& share_path, FsEntry& out) const;

 private:
  DIR* dir_;
  int open_err_;
};

// Walks the entries below disk_dir (not disk_dir itself), whose share path is share_dir and whose
// object GUID is dir_guid. on_problem hears of entries that cannot be read (they are skipped).
void walk_tree(const std::string& disk_dir, const std::string& share_dir, const std::string& dir_guid,
               const GuidSpace& guids, const std::function<Visit(const FsEntry&, const std::string&)>& visit,
               const std::function<void(const WalkProblem&)>& on_problem);

}  // namespace iiface_tool
