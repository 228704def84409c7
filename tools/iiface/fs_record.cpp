#include "fs_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

namespace iiface_tool {
namespace {

// Each step can be undone (a shift with XOR, or an odd factor), so two different inputs never give
// the same result.
uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Both hashes of a text in one pass: a's state with seed 1, b's with seed 2.
struct TextHash {
  explicit TextHash(const std::string& text) {
    uint64_t ha = 0xcbf29ce484222325ULL ^ mix64(1), hb = 0xcbf29ce484222325ULL ^ mix64(2);
    for (unsigned char c : text) {
      ha = (ha ^ c) * 0x100000001b3ULL;
      hb = (hb ^ c) * 0x100000001b3ULL;
    }
    a = mix64(ha);
    b = mix64(hb);
  }
  uint64_t a, b;
};

// A GUID's 36 characters (8-4-4-4-12 hex digits), built without an allocation so that a comparison
// with a GUID the index holds costs none.
struct GuidText {
  GuidText() { memset(c, '-', sizeof c); }
  bool is(const std::string& guid) const { return guid.size() == sizeof c && memcmp(guid.data(), c, sizeof c) == 0; }
  std::string str() const { return std::string(c, sizeof c); }
  char c[36];
};

// The low 4 * digits bits of v as that many lowercase hex digits (what "%0Nx" prints of a value that fits).
void put_hex(char* out, uint64_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[i] = kHex[v & 0xf];
}

// 128 bits from two differently seeded hashes, as 8-4-4-4-12 hex digits: the form of the GUIDs a
// share recorded before GUIDs began with the inode (below), still recognised.
GuidText hashed_guid(const std::string& text) {
  const TextHash h(text);
  GuidText g;
  put_hex(g.c, h.a >> 32, 8);
  put_hex(g.c + 9, (h.a >> 16) & 0xffff, 4);
  put_hex(g.c + 14, h.a & 0xffff, 4);
  put_hex(g.c + 19, h.b >> 48, 4);
  put_hex(g.c + 24, h.b & 0xffffffffffffULL, 12);
  return g;
}

// The first 14 characters of a GUID of the inode's entry: the inode's low 48 bits as 8-4 hex digits.
struct InodePrefix {
  explicit InodePrefix(const FsEntry& e) {
    const uint64_t ino = static_cast<uint64_t>(e.st.st_ino) & 0xffffffffffffULL;
    put_hex(c, ino >> 16, 8);
    c[8] = '-';
    put_hex(c + 9, ino & 0xffff, 4);
    c[13] = '-';
  }
  // Whether guid has the form located_guid() gives this inode (else it was made in the earlier form).
  bool begins(const std::string& guid) const { return guid.compare(0, sizeof c, c, sizeof c) == 0; }
  char c[14];
};

// The inode's prefix, then 80 bits of the text's hash. The index server keeps GUIDs in B-trees: the
// GUIDs of entries made together (a directory's files, a tree unpacked or copied) then lie side by
// side, so that a delivery of a walk's changes writes a few pages of each index, where GUIDs of hash
// alone put every change on a page of its own. The hash, over the namespace, device, inode and birth
// time, keeps GUIDs apart as before.
GuidText located_guid(const InodePrefix& prefix, const std::string& text) {
  const TextHash h(text);
  GuidText g;
  memcpy(g.c, prefix.c, sizeof prefix.c);
  put_hex(g.c + 14, h.a >> 48, 4);
  put_hex(g.c + 19, (h.a >> 32) & 0xffff, 4);
  put_hex(g.c + 24, h.b & 0xffffffffffffULL, 12);
  return g;
}

// The GUID text derives in the form of guid (an object's own, or one its versions follow).
GuidText derived_like(const InodePrefix& prefix, const std::string& guid, const std::string& text) {
  return prefix.begins(guid) ? located_guid(prefix, text) : hashed_guid(text);
}

// The decimal digits std::to_string gives, appended without a string of their own.
template <typename Int>
void append_number(std::string& out, Int v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

long long ns_of(const struct timespec& ts) { return ts.tv_sec * 1000000000LL + ts.tv_nsec; }

// What the hash of a file's object GUID covers when the file has several hard links.
std::string linked_id(std::string id, const std::string& share_path) {
  id += "/link/";
  id += share_path;
  return id;
}

// What makes a version of e, after the object's GUID in the text of a version GUID.
void append_version_of(std::string& text, const FsEntry& e) {
  mode_t type = e.st.st_mode & S_IFMT;
  if (type == S_IFDIR) {
    text += "dir";
  } else if (type == S_IFLNK) {
    text += "link/";
    text += e.link_target;
    text += '/';
    append_number(text, ns_of(e.st.st_mtim));
  } else if (type == S_IFBLK || type == S_IFCHR) {
    text += "dev/";
    append_number(text, e.st.st_rdev);
  } else {
    text += "data/";
    append_number(text, ns_of(e.st.st_mtim));
    text += '/';
    append_number(text, e.st.st_size);
  }
}

struct timespec timespec_of(const struct statx_timestamp& t) {
  struct timespec ts;
  ts.tv_sec = t.tv_sec;
  ts.tv_nsec = t.tv_nsec;
  return ts;
}

void stat_of(const struct statx& sx, struct stat& st) {
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blksize = sx.stx_blksize;
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st.st_atim = timespec_of(sx.stx_atime);
  st.st_mtim = timespec_of(sx.stx_mtime);
  st.st_ctim = timespec_of(sx.stx_ctime);
}

}  // namespace

int open_directory(const std::string& path) { return open_directory_at(AT_FDCWD, path); }

int open_directory_at(int dir_fd, const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (path.size() < PATH_MAX) return openat(dir_fd, path.c_str(), kFlags);
  int fd = dir_fd;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.size();
    if (end - at >= PATH_MAX) end = path.rfind('/', at + PATH_MAX - 1);
    // A piece of one name that does not fit cannot be (a name is at most NAME_MAX bytes).
    const bool fits = end != std::string::npos && end > at;
    const int next = fits ? openat(fd, path.substr(at, end - at).c_str(), kFlags) : -1;
    const int err = fits ? errno : ENAMETOOLONG;
    if (fd != dir_fd) close(fd);
    if (next < 0) {
      errno = err;
      return -1;
    }
    fd = next;
    at = end + 1;
  }
  return fd;
}

EntryAt::EntryAt(int dir_fd, const char* path) : dir_(dir_fd), name_(path) {
  if (strlen(path) < PATH_MAX) return;
  const char* slash = strrchr(path, '/');
  if (slash == nullptr || slash == path) return;  // one name, too long for any call: the call says so
  opened_ = open_directory_at(dir_fd, std::string(path, static_cast<size_t>(slash - path)));
  if (opened_ < 0) {
    err_ = -errno;
    return;
  }
  dir_ = opened_;
  name_ = slash + 1;
}

EntryAt::~EntryAt() {
  if (opened_ >= 0) close(opened_);
}

int read_entry(const std::string& disk_path, const std::string& share_path, FsEntry& out) {
  const EntryAt at(AT_FDCWD, disk_path.c_str());
  if (at.error()) return -at.error();
  return read_entry_at(at.dir(), at.name(), disk_path, share_path, out);
}

int read_entry_at(int dir_fd, const char* name, const std::string& disk_path, const std::string& share_path,
                  FsEntry& out) {
  out.disk_path = disk_path;
  out.share_path = share_path;
  out.link_target.clear();
  out.btime_ns = -1;
  // One statx gives both what lstat gives and the birth time.
  struct statx sx;
  if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return errno;
  if (sx.stx_mask & STATX_BTIME) out.btime_ns = sx.stx_btime.tv_sec * 1000000000LL + sx.stx_btime.tv_nsec;
  stat_of(sx, out.st);
  if (S_ISLNK(out.st.st_mode)) {
    char target[4096];
    ssize_t n = readlinkat(dir_fd, name, target, sizeof target);
    if (n < 0) return errno;
    out.link_target.assign(target, static_cast<size_t>(n));
  }
  return 0;
}

std::string GuidSpace::object_id(const FsEntry& e) const {
  std::string id;
  id.reserve(ns_.size() + 64);
  id += ns_;
  id += "/object/";
  append_number(id, e.st.st_dev);
  id += '/';
  append_number(id, e.st.st_ino);
  id += '/';
  append_number(id, e.btime_ns);
  return id;
}

std::string GuidSpace::object_guid(const FsEntry& e) const {
  // Each name of a file with several hard links is an item of its own in the index: one object GUID
  // for both would make the index server move one item between the two paths.
  const bool linked = !S_ISDIR(e.st.st_mode) && e.st.st_nlink > 1;
  return located_guid(InodePrefix(e), linked ? linked_id(object_id(e), e.share_path) : object_id(e)).str();
}

bool GuidSpace::is_object(const FsEntry& e, const std::string& object_guid, const std::string& linked_path) const {
  const InodePrefix prefix(e);
  const std::string id = object_id(e);
  if (derived_like(prefix, object_guid, id).is(object_guid)) return true;
  if (S_ISDIR(e.st.st_mode)) return false;
  // The link count seen when the GUID was made may differ from today's (a writer that links a
  // temporary file to its final name and then unlinks it leaves one link; a new hard link adds one).
  if (derived_like(prefix, object_guid, linked_id(id, e.share_path)).is(object_guid)) return true;
  return !linked_path.empty() && derived_like(prefix, object_guid, linked_id(id, linked_path)).is(object_guid);
}

std::string GuidSpace::version_guid(const FsEntry& e, const std::string& object_guid) const {
  std::string text;
  text.reserve(ns_.size() + object_guid.size() + e.link_target.size() + 64);
  text += ns_;
  text += "/version/";
  text += object_guid;
  text += '/';
  append_version_of(text, e);
  // In the form of the object's GUID, so that an object the index knows by an earlier form keeps
  // the versions it has.
  return derived_like(InodePrefix(e), object_guid, text).str();
}

std::string new_namespace_id() {
  std::random_device rd;
  char buf[40];
  snprintf(buf, sizeof buf, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  return buf;
}

index_iface_props object_props(const FsEntry& e, const GuidSpace& guids, const std::string& object_guid,
                               const std::string& parent_guid, long long vtime_ns) {
  index_iface_props p;
  p.path = e.share_path;
  p.object_guid = object_guid;
  p.version_guid = guids.version_guid(e, object_guid);
  p.parent_guid = parent_guid;
  p.mode_valid = true;
  p.mode = e.st.st_mode;
  p.uid_valid = true;
  p.uid = e.st.st_uid;
  p.gid_valid = true;
  p.gid = e.st.st_gid;
  p.size = e.st.st_size;
  p.atime = e.st.st_atim.tv_sec;
  p.ctime = e.st.st_ctim.tv_sec;
  p.mtime = e.st.st_mtim.tv_sec;
  p.vtime = vtime_ns;
  p.link_target = e.link_target;
  if (S_ISBLK(e.st.st_mode) || S_ISCHR(e.st.st_mode))
    p.custom_props["rdev"] = std::to_string(major(e.st.st_rdev)) + "," + std::to_string(minor(e.st.st_rdev));
  return p;
}

index_iface_props entry_props(const FsEntry& e, const GuidSpace& guids, const std::string& parent_guid,
                              long long vtime_ns) {
  return object_props(e, guids, guids.object_guid(e), parent_guid, vtime_ns);
}

Change change_of(const FsEntry& e, const index_iface_props& held, const GuidSpace& guids,
                 const std::string& parent_guid, long long vtime_ns, index_iface_props& now) {
  // The index's identity of the entry holds (a file with several links renamed earlier keeps the
  // GUID it had, though its name no longer derives it).
  now = object_props(e, guids, held.object_guid, parent_guid, vtime_ns);
  if (now.version_guid != held.version_guid) return Change::kVersion;
  bool differ = now.mode != held.mode || now.uid != held.uid || now.gid != held.gid || now.size != held.size ||
                now.mtime != held.mtime || now.atime != held.atime;
  return differ ? Change::kUpdate : Change::kNone;
}

index_iface_props moved_props(const index_iface_props& found, const std::string& path, const std::string& parent_guid,
                              long long vtime_ns) {
  index_iface_props r = found;
  r.path = path;
  r.parent_guid = parent_guid;
  r.name.clear();
  r.vtime = vtime_ns;
  r.vtime_sec = -1;
  r.ctime = vtime_ns / 1000000000LL;
  r.dtime = -1;  // a found record says "not deleted" with 0; a rename must carry none
  return r;
}

index_iface_props ended_props(const index_iface_props& found, long long vtime_ns) {
  index_iface_props d;
  d.path = found.path;
  d.object_guid = found.object_guid;
  d.version_guid = found.version_guid;
  d.parent_guid = found.parent_guid;
  d.mode_valid = found.mode_valid;
  d.mode = found.mode;
  d.vtime = vtime_ns;
  d.dtime = vtime_ns / 1000000000LL;
  return d;
}

std::string extent_version_guid(const std::string& file_version_guid, int64_t n) {
  return file_version_guid + "-x" + std::to_string(n);
}

int64_t extent_count(int64_t size, int64_t extent_size) {
  return size > 0 && extent_size > 0 ? (size + extent_size - 1) / extent_size : 0;
}

std::vector<index_iface_props> stale_extents(const index_iface_props& held, int64_t kept, long long vtime_ns) {
  std::vector<index_iface_props> out;
  if (held.extent_present != 1) return out;
  for (int64_t n = kept; n < extent_count(held.size, held.extent_size); ++n) {
    index_iface_props d;
    d.path = held.path;
    d.object_guid = held.object_guid;
    d.parent_guid = held.object_guid;  // as the extents were recorded
    d.version_guid = extent_version_guid(held.version_guid, n);
    d.is_extent = 1;
    d.extent_number = n;
    d.vtime = vtime_ns;
    d.dtime = vtime_ns / 1000000000LL;
    out.push_back(std::move(d));
  }
  return out;
}

std::string child_path(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

std::string leaf_of(const std::string& share_path) {
  size_t slash = share_path.rfind('/');
  return slash == std::string::npos ? share_path : share_path.substr(slash + 1);
}

// The parent of "/" is "/" itself, so a loop that climbs must stop there.
std::string parent_of(const std::string& share_path) {
  size_t slash = share_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return share_path.substr(0, slash);
}

}  // namespace iiface_tool
