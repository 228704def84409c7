#include "mount_record.h"

#include <ftw.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "share_session.h"
#include "time_text.h"
#include "tool_error.h"

namespace iiface_tool {

MountRecorder::MountRecorder(ShareSession& session, const GuidSpace& guids, const std::string& root)
    : session_(session), guids_(guids), root_(root), root_guid_(session.root_guid()) {}

std::string MountRecorder::disk_path(const std::string& share_path) const {
  return share_path == "/" ? root_ : root_ + share_path;
}

namespace {
// Bounds recent_: past it, the records made last are forgotten all at once and asked of the library.
constexpr size_t kMaxRecent = 16384;

bool is_below(const std::string& path, const std::string& dir) {
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}
}  // namespace

int MountRecorder::held(const std::string& path, index_iface_props& out) {
  auto it = recent_.find(path);
  if (it != recent_.end()) {
    out = it->second;
    return 0;
  }
  return session_.find_path(path, 0, "", out);
}

void MountRecorder::remember(const index_iface_props& p) {
  if (recent_.size() >= kMaxRecent) recent_.clear();
  recent_[p.path] = p;
}

void MountRecorder::forget_below(const std::string& path) {
  for (auto it = recent_.begin(); it != recent_.end();)
    it = is_below(it->first, path) ? recent_.erase(it) : std::next(it);
}

int MountRecorder::read(const std::string& path, FsEntry& e) {
  int err = read_entry(disk_path(path), path, e);
  return err ? -err : 0;
}

int MountRecorder::parent_guid(const std::string& path, std::string& out) {
  std::string parent = parent_of(path);
  if (parent == "/") {
    out = root_guid_;  // the root is the index server's own object, not one derived from the disk
    return 0;
  }
  FsEntry dir;
  if (int r = read(parent, dir)) return r;
  out = guids_.object_guid(dir);
  return 0;
}

int MountRecorder::refusal(int result, const std::string& what, const std::string& path) {
  ++tally_.refused;
  fprintf(stderr, "iiface: %s %s: refused by the library: %s%s\n", what.c_str(), path.c_str(),
          result_text(result).c_str(), session_.log_hint().c_str());
  return result == EINVAL ? -EINVAL : -EIO;
}

void MountRecorder::lost(const std::string& what, const std::string& path, int result) {
  ++tally_.unrecorded;
  fprintf(stderr, "iiface: warning: %s %s was applied to the source directory but the library refused its "
          "record (%s): the index misses it until the next mount reconciles the tree%s\n", what.c_str(),
          path.c_str(), result_text(-result).c_str(), session_.log_hint().c_str());
}

int MountRecorder::probe(const index_iface_props& held, bool known) {
  if (!known) return 0;
  index_iface_props same = held;
  same.name.clear();
  same.vtime = now_ns();
  same.vtime_sec = -1;
  same.dtime = -1;
  int r = session_.iface().update_item(same);
  return r == 0 ? 0 : refusal(r, "change of", held.path);
}

int MountRecorder::added(const std::string& path) {
  FsEntry e;
  std::string parent;
  if (int r = read(path, e)) return r;
  if (int r = parent_guid(path, parent)) return r;
  index_iface_props p = entry_props(e, guids_, parent, now_ns());
  int r = session_.iface().add_item(p);
  if (r != 0) return refusal(r, "add", path);
  remember(p);
  ++tally_.adds;
  return 0;
}

int MountRecorder::changed(const std::string& path, bool follow_links) {
  index_iface_props was;
  int found = held(path, was);
  if (found == ENOENT) return added(path);  // the index never had it: record it as it is
  if (found != 0) return refusal(found, "looking up", path);
  FsEntry e;
  if (int r = read(path, e)) return r;
  index_iface_props now;
  Change c = change_of(e, was, guids_, was.parent_guid, now_ns(), now);
  if (c == Change::kNone) return 0;
  int r = c == Change::kVersion ? session_.iface().add_item(now) : session_.iface().update_item(now);
  if (r != 0) return refusal(r, c == Change::kVersion ? "version" : "update", path);
  // The mount records no extents: those the index held describe the data before.
  if (c == Change::kVersion)
    for (const index_iface_props& d : stale_extents(was, 0, now.vtime))
      if (int rr = session_.iface().delete_item(d)) return refusal(rr, "end of an extent of", path);
  remember(now);
  ++(c == Change::kVersion ? tally_.versions : tally_.updates);
  if (!S_ISREG(e.st.st_mode) || e.st.st_nlink < 2 || !follow_links) return 0;
  // Every name of the file is an item of its own, and each has changed with it.
  for (const std::string& other : other_names(path, e))
    if (int rr = changed(other, false)) return rr;
  return 0;
}

int MountRecorder::deleted(const index_iface_props& held) {
  int r = session_.iface().delete_item(ended_props(held, now_ns()));
  if (r != 0) return refusal(r, "delete", held.path);
  forget_below(held.path);
  ++tally_.deletes;
  return 0;
}

int MountRecorder::renamed(const index_iface_props& held, const std::string& from, const std::string& to) {
  std::string old_parent, new_parent;
  if (int r = parent_guid(from, old_parent)) return r;
  if (int r = parent_guid(to, new_parent)) return r;
  index_iface_props moved = moved_props(held, to, new_parent, now_ns());
  int r = session_.iface().rename_item(moved, old_parent, from, false);
  if (r != 0) return refusal(r, "rename", from);
  // What was below from is below to now, under paths that the library answers.
  forget_below(from);
  forget_below(to);
  remember(moved);
  ++tally_.renames;
  return 0;
}

namespace {

// nftw's callback takes no argument of its own: the search in progress, one per thread.
struct NameSearch {
  dev_t dev;
  ino_t ino;
  std::vector<std::string> found;
};
thread_local NameSearch* t_search = nullptr;

int note_same_inode(const char* path, const struct stat* st, int, struct FTW*) {
  if (!S_ISDIR(st->st_mode) && st->st_dev == t_search->dev && st->st_ino == t_search->ino)
    t_search->found.push_back(path);
  return 0;
}

}  // namespace

std::vector<std::string> MountRecorder::other_names(const std::string& path, const FsEntry& e) {
  NameSearch search{e.st.st_dev, e.st.st_ino, {}};
  t_search = &search;
  // Unreadable parts of the tree are skipped: their names stay as the index holds them.
  int ignored = nftw(root_.c_str(), note_same_inode, 64, FTW_PHYS | FTW_MOUNT);
  (void)ignored;
  t_search = nullptr;
  std::vector<std::string> out;
  for (const std::string& disk : search.found) {
    std::string share = disk.substr(root_.size());
    if (share != path) out.push_back(share);
  }
  return out;
}

}  // namespace iiface_tool
