/*
 * Walks a directory tree with an explicit stack instead of recursion. Each popped directory is
 * opened, listed in sorted order and its entries handed to the visitor; the subdirectories it
 * accepts are stacked with the GUID their children will get as parent. The directory is closed
 * before the next is popped, so the walk holds one open at a time.
 */
#include "tree_walk.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace iiface_tool {
namespace {

struct PendingDir {
  std::string disk, share, guid;
};

DIR* open_dir(const std::string& path) {
  const int fd = open_directory(path);
  if (fd < 0) return nullptr;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    // close() may overwrite errno, which the OpenDir constructor reads next.
    const int err = errno;
    close(fd);
    errno = err;
  }
  return d;
}

}  // namespace

OpenDir::OpenDir(const std::string& path) : dir_(open_dir(path)), open_err_(dir_ ? 0 : errno) {}

OpenDir::~OpenDir() {
  if (dir_) closedir(dir_);
}

int OpenDir::list(std::vector<std::string>& names) {
  if (!dir_) return open_err_;
  // readdir() returns null both at the end and on failure; only errno tells them apart.
  errno = 0;
  while (struct dirent* e = readdir(dir_)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  int err = errno;
  std::sort(names.begin(), names.end());
  return err;
}

int OpenDir::read(const std::string& name, const std::string& disk_path, const std::string& share_path,
                  FsEntry& out) const {
  if (!dir_) return open_err_;
  return read_entry_at(dirfd(dir_), name.c_str(), disk_path, share_path, out);
}

void walk_tree(const std::string& disk_dir, const std::string& share_dir, const std::string& dir_guid,
               const GuidSpace& guids, const std::function<Visit(const FsEntry&, const std::string&)>& visit,
               const std::function<void(const WalkProblem&)>& on_problem) {
  std::vector<PendingDir> stack{{disk_dir, share_dir, dir_guid}};
  while (!stack.empty()) {
    PendingDir dir = std::move(stack.back());
    stack.pop_back();
    OpenDir open(dir.disk);
    std::vector<std::string> names;
    // Names read before a failure are still visited.
    if (int err = open.list(names)) on_problem({dir.disk, err});
    std::vector<PendingDir> subdirs;
    for (const std::string& name : names) {
      FsEntry e;
      std::string disk = child_path(dir.disk, name);
      if (int err = open.read(name, disk, child_path(dir.share, name), e)) {
        on_problem({disk, err});
        continue;
      }
      // A subdirectory is opened only after its visit, so a watch set by the visitor is in place
      // before the listing.
      Visit v = visit(e, dir.guid);
      if (v == Visit::kStop) return;
      if (v == Visit::kDescend && S_ISDIR(e.st.st_mode))
        subdirs.push_back({e.disk_path, e.share_path, guids.object_guid(e)});
    }
    // Pushed in reverse so that subdirectories are walked in name order.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
}

}  // namespace iiface_tool
