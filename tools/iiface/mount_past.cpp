/*
 * Answers stat, list, readlink and open requests for paths inside the past view. Each one first
 * splits the mount path into a time and a share path with where(), then asks the session what the
 * index held there at that time, so nothing is cached between calls. Only open_data() goes on to
 * the disk, after comparing the old version with the present one.
 */
#include "mount_past.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "share_session.h"
#include "time_text.h"

namespace iiface_tool {
namespace {

// A stable inode number for an object of the past, apart from the real ones by the top bit.
ino_t past_inode(const index_iface_props& p) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // The path is hashed along with the GUID, so two names of one object get different numbers.
  for (unsigned char c : p.object_guid + p.path) h = (h ^ c) * 0x100000001b3ULL;
  return static_cast<ino_t>(h | (1ULL << 63));
}

// Fields the index does not hold get defaults: without a mode the entry shows as a read-only
// regular file, and negative sizes and times become 0. Blocks round up, so 1025 bytes give 3.
void fill_stat(const index_iface_props& p, struct stat& st) {
  memset(&st, 0, sizeof st);
  st.st_mode = p.mode_valid ? p.mode : (S_IFREG | 0444);
  st.st_nlink = S_ISDIR(st.st_mode) ? 2 : 1;
  st.st_uid = p.uid_valid ? p.uid : 0;
  st.st_gid = p.gid_valid ? p.gid : 0;
  st.st_size = p.size < 0 ? 0 : p.size;
  st.st_blocks = (st.st_size + 511) / 512;
  st.st_atim.tv_sec = p.atime < 0 ? 0 : p.atime;
  st.st_mtim.tv_sec = p.mtime < 0 ? 0 : p.mtime;
  st.st_ctim.tv_sec = p.ctime < 0 ? 0 : p.ctime;
  st.st_ino = past_inode(p);
}

}  // namespace

// session and guids are kept by reference and must outlive the view.
PastView::PastView(ShareSession& session, const GuidSpace& guids, const std::string& root,
                   const std::string& dir_name)
    : session_(session), guids_(guids), root_(root), prefix_("/" + dir_name) {}

bool PastView::holds(const char* path) const {
  size_t n = prefix_.size();
  // The character after the prefix must end the name: with "/past", "/past/x" is in the view and
  // "/pastry" is not.
  return strncmp(path, prefix_.c_str(), n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// With prefix "/past", "/past/T/a/b" leaves "/T/a/b": slash is 2, the time "T" and the share path
// "/a/b". A bare "/past/T" means the share's root.
int PastView::where(const char* path, Where& w) const {
  std::string rest = path + prefix_.size();  // "" or "/TIME[/PATH]"
  if (rest.empty() || rest == "/") {
    w.top = true;
    return 0;
  }
  size_t slash = rest.find('/', 1);
  std::string time = rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string why;
  if (!parse_time_text(time, now_ns(), w.at_ns, why)) return -ENOENT;
  w.share_path = slash == std::string::npos ? "/" : rest.substr(slash);
  return 0;
}

int PastView::find(const Where& w, index_iface_props& out) {
  int r = session_.find_path(w.share_path, w.at_ns, "", out);
  if (r == ENOENT) return -ENOENT;
  return r == 0 ? 0 : -EIO;
}

int PastView::stat(const char* path, struct stat& st) {
  Where w;
  if (int r = where(path, w)) return r;
  if (w.top) {
    memset(&st, 0, sizeof st);
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2;
    st.st_ino = static_cast<ino_t>(1ULL << 63);
    return 0;
  }
  index_iface_props p;
  if (int r = find(w, p)) return r;
  fill_stat(p, st);
  return 0;
}

int PastView::list(const char* path, std::vector<std::string>& names) {
  Where w;
  if (int r = where(path, w)) return r;
  if (w.top) return 0;  // every time is there, so none is listed
  BrowseList items(session_.iface());
  int r = session_.list_dir(w.share_path, w.at_ns, items);
  if (r == ENOENT) return -ENOENT;
  if (r != 0) return -EIO;
  std::set<std::string> seen;
  for (const index_iface_props* p : items.sorted_by_path()) {
    // The listed directory itself and extent records are not entries of it.
    if (p->is_extent == 1 || p->path == w.share_path) continue;
    std::string name = leaf_of(p->path);
    if (seen.insert(name).second) names.push_back(name);
  }
  return 0;
}

int PastView::link_target(const char* path, std::string& target) {
  Where w;
  if (int r = where(path, w)) return r;
  if (w.top) return -EINVAL;
  index_iface_props p;
  if (int r = find(w, p)) return r;
  if (!p.mode_valid || !S_ISLNK(p.mode)) return -EINVAL;
  target = p.link_target;
  return 0;
}

int PastView::open_data(const char* path, int& fd) {
  Where w;
  if (int r = where(path, w)) return r;
  if (w.top) return -EISDIR;
  index_iface_props was;
  if (int r = find(w, was)) return r;
  index_iface_props now;
  // Looked up by GUID, not path, so an object renamed since is still found; from here on now.path
  // says where it lies.
  bool current = session_.find_guid(was.object_guid, 0, "", now) == 0 && now.version_guid == was.version_guid;
  FsEntry e;
  // SOURCE has the last word: a change made there directly is not in the index.
  current = current && read_entry(root_ + now.path, now.path, e) == 0 &&
            guids_.version_guid(e, was.object_guid) == was.version_guid;
  if (!current) {
    fprintf(stderr, "iiface: %s: the data of that version is not kept (the index holds metadata, not old data); "
            "only an entry whose version is still the current one can be read in the past view\n", path);
    return -ENODATA;
  }
  const std::string disk = root_ + now.path;
  EntryAt at(AT_FDCWD, disk.c_str());
  if (at.error()) return at.error();
  // O_NOFOLLOW makes the open fail if the last component is a symlink. The caller must close fd.
  fd = openat(at.dir(), at.name(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? -errno : 0;
}

}  // namespace iiface_tool
