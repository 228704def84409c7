// A depth-first walk of a real directory tree that hands each entry, with its parent's object GUID,
// to a visitor. Directories come before what they contain; symbolic links are not followed.
#pragma once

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

// The names in a directory but "." and "..", sorted so that a walk is repeatable. 0 or an errno.
int list_names(const std::string& dir, std::vector<std::string>& names);

// Walks the entries below disk_dir (not disk_dir itself), whose share path is share_dir and whose
// object GUID is dir_guid. on_problem hears of entries that cannot be read (they are skipped).
void walk_tree(const std::string& disk_dir, const std::string& share_dir, const std::string& dir_guid,
               const GuidSpace& guids, const std::function<Visit(const FsEntry&, const std::string&)>& visit,
               const std::function<void(const WalkProblem&)>& on_problem);

}  // namespace iiface_tool
