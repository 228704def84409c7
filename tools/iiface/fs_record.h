// Turning what the file system says about one entry into the item record the library records.
//
// GUIDs are derived, not stored: the object GUID of an entry is its inode number followed by a hash
// of a per-share namespace (a random value kept in the share registry; not a secret) with the entry's
// device, inode and, where the file system reports it, birth time, so it survives renames and
// restarts, and an inode that is reused for a new file gets a new GUID where birth times exist. The
// inode leads so that the GUIDs of entries made together lie side by side in the index's B-trees;
// GUIDs of the earlier form (the hash alone) are still recognised, with their versions. The version
// GUID adds what makes a new version: modification time and size for a file, the target for a
// symbolic link, the device number for a device. A directory has one version; its attribute changes
// are updates. A file with several hard links gets one object GUID per name (the path joins the
// hash), since each name is an item of the share.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "index_iface.h"

namespace iiface_tool {

struct FsEntry {
  std::string disk_path;   // where it is on this machine
  std::string share_path;  // "/" + path below the share's root directory
  struct stat st {};
  long long btime_ns = -1;  // birth time when the file system reports one
  std::string link_target;  // symbolic links only
};

// lstat (with the birth time through statx) and, for a symbolic link, readlink. 0 or an errno. A
// path of any length is read (see open_directory).
int read_entry(const std::string& disk_path, const std::string& share_path, FsEntry& out);
// The same of the entry name in the directory open as dir_fd, whose path is not looked up again.
int read_entry_at(int dir_fd, const char* name, const std::string& disk_path, const std::string& share_path,
                  FsEntry& out);
// A directory's descriptor (O_RDONLY | O_DIRECTORY | O_CLOEXEC) by its path, -1 with errno when it
// cannot be opened. A tree may lie deeper than the longest path the kernel takes at once (PATH_MAX):
// such a path is opened piece by piece, each piece shorter than that and ending before a '/', each
// relative to the directory the one before it opened.
int open_directory(const std::string& path);
// The same of a path relative to the directory open as dir_fd (or absolute), which stays open.
int open_directory_at(int dir_fd, const std::string& path);

// An entry named by a path relative to dir_fd (or absolute), as a directory and a name in it for the
// *at() calls: dir_fd and the path itself when the kernel takes the path at once (no call is made),
// else the entry's directory, opened with open_directory_at and closed when this goes, and its last
// name. path must outlive this object. error() is 0, or the opening's negative errno.
class EntryAt {
 public:
  EntryAt(int dir_fd, const char* path);
  ~EntryAt();
  EntryAt(const EntryAt&) = delete;
  EntryAt& operator=(const EntryAt&) = delete;
  int dir() const { return dir_; }
  const char* name() const { return name_; }
  int error() const { return err_; }

 private:
  int dir_;
  const char* name_;
  int opened_ = -1;
  int err_ = 0;
};

class GuidSpace {
 public:
  explicit GuidSpace(std::string namespace_id) : ns_(std::move(namespace_id)) {}
  std::string object_guid(const FsEntry& e) const;
  std::string version_guid(const FsEntry& e, const std::string& object_guid) const;
  // Whether object_guid names the object that e is: the GUID it derives now, or the one it derived
  // with another link count (a file that gained or lost a hard link stays the same object). A file
  // with several links also matches the GUID it derived at linked_path (the name a watch renamed it
  // from, since the GUID stays with the object).
  bool is_object(const FsEntry& e, const std::string& object_guid, const std::string& linked_path = "") const;

 private:
  std::string object_id(const FsEntry& e) const;  // what every form of the object GUID hashes
  std::string ns_;
};

// A fresh random namespace id (32 hex digits).
std::string new_namespace_id();

// The record of an entry as the library wants it for add_item: path, GUIDs, mode, owners, times,
// size, link target; devices carry their device number as the custom property "rdev" ("major,minor").
index_iface_props entry_props(const FsEntry& e, const GuidSpace& guids, const std::string& parent_guid,
                              long long vtime_ns);
// The same record as the object the index knows by object_guid (its versions follow that GUID's form).
index_iface_props object_props(const FsEntry& e, const GuidSpace& guids, const std::string& object_guid,
                               const std::string& parent_guid, long long vtime_ns);

// What recording e as it is now takes, over held (what the index holds for the same object, whose
// GUID stays): a new version (add_item) when its data or target changed, an update (update_item)
// when only its attributes did, or nothing. now receives the record to pass.
enum class Change { kNone, kVersion, kUpdate };
Change change_of(const FsEntry& e, const index_iface_props& held, const GuidSpace& guids,
                 const std::string& parent_guid, long long vtime_ns, index_iface_props& now);

// The record of found (as a find answered it) moved to path below the directory parent_guid, for
// rename_item: a rename changes the entry, so its ctime is the rename's and finds of an earlier time
// see the old path.
index_iface_props moved_props(const index_iface_props& found, const std::string& path, const std::string& parent_guid,
                              long long vtime_ns);
// The record that ends found (as a find answered it), for delete_item.
index_iface_props ended_props(const index_iface_props& found, long long vtime_ns);

// The version GUID of data extent n of the file version file_version_guid.
std::string extent_version_guid(const std::string& file_version_guid, int64_t n);
// How many extents of extent_size bytes a file of size bytes has (the last one may be shorter).
int64_t extent_count(int64_t size, int64_t extent_size);
// The records (for delete_item) that end the extents of held, a file as the index holds it, from
// number kept on. A new record of the file that has only kept extents (none when it has none) leaves
// the rest describing data the file no longer has, and a listing of its extents would take them for
// its own: each extent number answers with its newest version, and no newer one replaces these.
std::vector<index_iface_props> stale_extents(const index_iface_props& held, int64_t kept, long long vtime_ns);

// Share path of a child: "/" + name below the root, parent + "/" + name otherwise.
std::string child_path(const std::string& parent, const std::string& name);
// Leaf and parent of a share path ("/a/b" -> "b", "/a"; "/a" -> "a", "/").
std::string leaf_of(const std::string& share_path);
std::string parent_of(const std::string& share_path);

}  // namespace iiface_tool
