// Test helpers that hold an index, as a recursive listing through the library shows it, against the
// tree on disk: every path once, with its kind and size (and, when asked, its mode, owner and link
// target), and nothing else.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "iiface_runner.h"

namespace iiface_test {

struct DiskEntry {
  std::string kind;
  long long size = 0;
  long long mode = 0, uid = 0, gid = 0;
  std::string target;  // symbolic links
};

inline std::string kind_of_mode(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFDIR: return "dir";
    case S_IFREG: return "file";
    case S_IFLNK: return "symlink";
    case S_IFBLK: return "blockdev";
    case S_IFCHR: return "chardev";
    case S_IFIFO: return "fifo";
    default: return "socket";
  }
}

// Every entry below root, by share path ("/a/b").
inline std::map<std::string, DiskEntry> scan_tree(const std::string& root) {
  std::map<std::string, DiskEntry> out;
  std::vector<std::string> todo = {""};
  while (!todo.empty()) {
    std::string dir = todo.back();
    todo.pop_back();
    DIR* d = opendir((root + dir).c_str());
    if (!d) continue;
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      struct stat st;
      if (lstat((root + path).c_str(), &st) != 0) continue;
      DiskEntry d{kind_of_mode(st.st_mode), static_cast<long long>(st.st_size), st.st_mode, st.st_uid, st.st_gid, ""};
      if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = readlink((root + path).c_str(), buf, sizeof buf);
        if (n > 0) d.target.assign(buf, static_cast<size_t>(n));
      }
      out[path] = d;
      if (S_ISDIR(st.st_mode)) todo.push_back(path);
    }
    closedir(d);
  }
  return out;
}

// The objects a recursive listing (ls / --recursive --json) shows, by path.
inline std::multimap<std::string, Json> listed_by_path(const Json& listing) {
  std::multimap<std::string, Json> out;
  for (const Json& item : listing.items) out.emplace(item["path"].text, item);
  return out;
}

struct Differences {
  std::vector<std::string> repeated;  // paths that more than one object holds
  std::vector<std::string> stale;     // paths listed that the tree does not hold
  std::vector<std::string> missing;   // paths of the tree not listed
  std::vector<std::string> wrong;     // listed with another kind or size (or attributes) than on disk
  bool none() const { return repeated.empty() && stale.empty() && missing.empty() && wrong.empty(); }
  size_t count() const { return repeated.size() + stale.size() + missing.size() + wrong.size(); }
};

// The attributes beyond kind and size that a listed item has otherwise than the entry on disk: "" when none.
inline std::string attribute_differences(const Json& item, const DiskEntry& disk) {
  std::string out;
  auto differ = [&out](const char* what, const std::string& listed, const std::string& on_disk) {
    if (listed != on_disk) out += std::string(" ") + what + " listed " + listed + ", on disk " + on_disk + ";";
  };
  differ("mode", item["mode"].text, std::to_string(disk.mode));
  differ("uid", item["uid"].text, std::to_string(disk.uid));
  differ("gid", item["gid"].text, std::to_string(disk.gid));
  differ("target", item["link_target"].text, disk.target);
  return out;
}

// with_dir_sizes: compare the sizes of directories too (a directory's size changes as it grows
// without an event about itself, so only a recording of the whole tree has them right).
// with_attributes: compare mode, owner and link target too.
inline Differences compare_index(const std::multimap<std::string, Json>& listed,
                                 const std::map<std::string, DiskEntry>& tree, bool with_dir_sizes,
                                 bool with_attributes = false) {
  Differences d;
  for (auto it = listed.begin(); it != listed.end(); it = listed.upper_bound(it->first)) {
    const std::string& path = it->first;
    if (listed.count(path) > 1) d.repeated.push_back(path + " (" + std::to_string(listed.count(path)) + " objects)");
    auto disk = tree.find(path);
    if (disk == tree.end()) {
      d.stale.push_back(path);
      continue;
    }
    auto range = listed.equal_range(path);
    for (auto obj = range.first; obj != range.second; ++obj) {
      const Json& item = obj->second;
      bool size_counts = with_dir_sizes || disk->second.kind != "dir";
      if (item["kind"].text != disk->second.kind || (size_counts && item["size"].num() != disk->second.size))
        d.wrong.push_back(path + ": listed " + item["kind"].text + " of " + item["size"].text + " bytes, on disk " +
                          disk->second.kind + " of " + std::to_string(disk->second.size));
      else if (with_attributes && !attribute_differences(item, disk->second).empty())
        d.wrong.push_back(path + ":" + attribute_differences(item, disk->second));
    }
  }
  for (const auto& kv : tree)
    if (!listed.count(kv.first)) d.missing.push_back(kv.first);
  return d;
}

// The objects listed beyond one per path that the tree holds: what a reconcile must at least remove.
inline long long surplus_objects(const std::multimap<std::string, Json>& listed,
                                 const std::map<std::string, DiskEntry>& tree) {
  long long kept = 0;
  for (auto it = listed.begin(); it != listed.end(); it = listed.upper_bound(it->first)) kept += tree.count(it->first);
  return static_cast<long long>(listed.size()) - kept;
}

inline std::string describe(const Differences& d, size_t max_each = 12) {
  std::string out;
  auto part = [&out, max_each](const char* what, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    out += std::string(what) + " (" + std::to_string(paths.size()) + "):";
    for (size_t i = 0; i < paths.size() && i < max_each; ++i) out += "\n  " + paths[i];
    if (paths.size() > max_each) out += "\n  ...";
    out += "\n";
  };
  part("held by more than one object", d.repeated);
  part("listed but not in the tree", d.stale);
  part("in the tree but not listed", d.missing);
  part("listed with another kind or size", d.wrong);
  return out.empty() ? "none\n" : out;
}

}  // namespace iiface_test
