#include "mount_fs.h"

#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fs_record.h"
#include "mount_past.h"
#include "mount_record.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

// Both kinds of handle begin with what tells them apart: a setattr on an open directory comes with
// the directory's handle.
struct Handle {
  explicit Handle(bool d) : is_dir(d) {}
  bool is_dir;
};

// What an open file of the mount holds. dirty: written since its last record; created: made by the
// create that opened it (whose add just proved that the library accepts changes).
struct OpenFile : Handle {
  explicit OpenFile(int f, bool c) : Handle(false), fd(f), created(c) {}
  int fd;
  bool created;
  std::atomic<bool> dirty{false};
};

// The current path of every open file, for the records of what is done through its descriptor:
// libfuse passes those operations no path (nullpath_ok), and an unlinked file has none. Renames and
// unlinks made through the mount keep it current.
class OpenPaths {
 public:
  void add(OpenFile* f, const std::string& path) {
    std::lock_guard<std::mutex> hold(m_);
    paths_[f] = path;
  }
  void remove(OpenFile* f) {
    std::lock_guard<std::mutex> hold(m_);
    paths_.erase(f);
  }
  std::string path_of(OpenFile* f) {
    std::lock_guard<std::mutex> hold(m_);
    auto it = paths_.find(f);
    return it == paths_.end() ? "" : it->second;
  }
  void unlinked(const std::string& path) {
    std::lock_guard<std::mutex> hold(m_);
    for (auto& kv : paths_)
      if (kv.second == path) kv.second.clear();
  }
  // What was below from is below to; with exchange also the other way round.
  void renamed(const std::string& from, const std::string& to, bool exchange) {
    std::lock_guard<std::mutex> hold(m_);
    for (auto& kv : paths_) {
      if (move_below(kv.second, from, to)) continue;
      if (exchange) move_below(kv.second, to, from);
      else if (kv.second == to) kv.second.clear();  // replaced
    }
  }

 private:
  static bool move_below(std::string& path, const std::string& from, const std::string& to) {
    if (path.size() < from.size() || path.compare(0, from.size(), from) != 0) return false;
    if (path.size() > from.size() && path[from.size()] != '/') return false;  // "/ab" is not below "/a"
    path = to + path.substr(from.size());
    return true;
  }
  std::mutex m_;
  std::unordered_map<OpenFile*, std::string> paths_;  // guarded by m_
};

class MountFs {
 public:
  explicit MountFs(const MountSetup& s) : setup_(s) {}
  ~MountFs() {
    if (src_ >= 0) close(src_);
  }
  bool open_source(std::string& why) {
    src_ = open(setup_.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (src_ < 0) why = errno_text(setup_.source, errno);
    return src_ >= 0;
  }

  static MountFs& self() { return *static_cast<MountFs*>(fuse_get_context()->private_data); }

  int src() const { return src_; }
  MountRecorder* rec() const { return setup_.recorder; }
  bool past(const char* path) const { return path && setup_.past && setup_.past->holds(path); }
  PastView& past_view() const { return *setup_.past; }
  bool writeback = false;
  OpenPaths open_paths;  // kept only with a recorder

  // The path of the entry an operation is about: the one given, else the open file's, or "" (unlinked,
  // or nothing to record).
  std::string path_for(const char* path, const fuse_file_info* fi) {
    if (path) return path;
    if (!rec() || !fi || reinterpret_cast<const Handle*>(fi->fh)->is_dir) return "";
    return open_paths.path_of(reinterpret_cast<OpenFile*>(fi->fh));
  }
  void opened(OpenFile* f, const char* path) {
    if (rec()) open_paths.add(f, path);
  }

  // The lock that keeps one change applied and recorded at a time; none without a recorder.
  std::unique_lock<std::mutex> hold() const {
    return rec() ? std::unique_lock<std::mutex>(rec()->change_lock()) : std::unique_lock<std::mutex>();
  }

 private:
  MountSetup setup_;
  int src_ = -1;
};

// A mount path as a path relative to SOURCE's descriptor.
const char* rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

// A mount path for the *at() calls: SOURCE's descriptor and the relative path, or, for an entry
// deeper than the kernel takes a path at once, its directory and its name.
struct At : EntryAt {
  At(const MountFs& fs, const char* path) : EntryAt(fs.src(), rel(path)) {}
};
// What keeps an operation on two paths from being made: 0, or the first one's error.
int error_of(const At& a, const At& b) { return a.error() ? a.error() : b.error(); }

int neg_errno(int r) { return r < 0 ? -errno : r; }

OpenFile* file_of(const fuse_file_info* fi) { return reinterpret_cast<OpenFile*>(fi->fh); }
// The descriptor of a file's handle, for an operation given no path (nullpath_ok), or -1.
int fd_of(const fuse_file_info* fi) {
  if (!fi || reinterpret_cast<const Handle*>(fi->fh)->is_dir) return -1;
  return file_of(fi)->fd;
}

// A new entry is the caller's, as it would be on a local file system (the server runs as root):
// its uid, and its gid unless the directory passes its own on (set-group-ID).
void give_to_caller(const MountFs& fs, const char* path, const At& at) {
  if (geteuid() != 0) return;
  const fuse_context* c = fuse_get_context();
  struct stat parent;
  std::string dir = parent_of(path);
  At up(fs, dir.c_str());
  gid_t gid = c->gid;
  if (!up.error() && fstatat(up.dir(), up.name(), &parent, 0) == 0 && (parent.st_mode & S_ISGID))
    gid = static_cast<gid_t>(-1);
  int ignored = fchownat(at.dir(), at.name(), c->uid, gid, AT_SYMLINK_NOFOLLOW);  // best effort, as a local create
  (void)ignored;
}

// After an entry was made at path (at): records it, or takes it back when the record was refused.
int record_new(MountFs& fs, const char* path, const At& at, bool is_dir) {
  give_to_caller(fs, path, at);
  if (!fs.rec()) return 0;
  int r = fs.rec()->added(path);
  if (r != 0 && unlinkat(at.dir(), at.name(), is_dir ? AT_REMOVEDIR : 0) != 0)
    fs.rec()->lost("the undo of the create of", path, -errno);
  return r;
}

// The probe before a change that cannot be taken back; known tells whether the index holds it.
int probe_path(MountFs& fs, const char* path, index_iface_props& held, bool& known) {
  known = false;
  if (!fs.rec()) return 0;
  int r = fs.rec()->held(path, held);
  if (r != 0 && r != ENOENT) return -EIO;
  known = r == 0;
  return fs.rec()->probe(held, known);
}

// Records the data written through an open file since its last record.
int record_written(MountFs& fs, OpenFile* of) {
  if (!fs.rec() || !of->dirty) return 0;
  auto hold = fs.hold();
  std::string path = fs.open_paths.path_of(of);
  if (path.empty()) return 0;  // unlinked: its delete is recorded
  int r = fs.rec()->changed(path);
  if (r == 0) of->dirty = false;
  return r;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  MountFs& fs = MountFs::self();
  if (fs.past(path)) return fs.past_view().stat(path, *st);
  if (!path) return fd_of(fi) < 0 ? -ENOENT : neg_errno(fstat(fd_of(fi), st));
  At at(fs, path);
  if (at.error()) return at.error();
  return neg_errno(fstatat(at.dir(), at.name(), st, AT_SYMLINK_NOFOLLOW));
}

int op_readlink(const char* path, char* buf, size_t size) {
  MountFs& fs = MountFs::self();
  if (size == 0) return -EINVAL;
  if (fs.past(path)) {
    std::string target;
    if (int r = fs.past_view().link_target(path, target)) return r;
    snprintf(buf, size, "%s", target.c_str());
    return 0;
  }
  At at(fs, path);
  if (at.error()) return at.error();
  ssize_t n = readlinkat(at.dir(), at.name(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int op_mknod(const char* path, mode_t mode, dev_t rdev) {
  MountFs& fs = MountFs::self();
  if (fs.past(path)) return -EROFS;
  auto hold = fs.hold();
  At at(fs, path);
  if (at.error()) return at.error();
  if (mknodat(at.dir(), at.name(), mode, rdev) != 0) return -errno;
  return record_new(fs, path, at, false);
}

int op_mkdir(const char* path, mode_t mode) {
  MountFs& fs = MountFs::self();
  if (fs.past(path)) return -EROFS;
  auto hold = fs.hold();
  At at(fs, path);
  if (at.error()) return at.error();
  if (mkdirat(at.dir(), at.name(), mode) != 0) return -errno;
  return record_new(fs, path, at, true);
}

int op_symlink(const char* target, const char* path) {
  MountFs& fs = MountFs::self();
  if (fs.past(path)) return -EROFS;
  auto hold = fs.hold();
  At at(fs, path);
  if (at.error()) return at.error();
  if (symlinkat(target, at.dir(), at.name()) != 0) return -errno;
  return record_new(fs, path, at, false);
}

int op_link(const char* from, const char* to) {
  MountFs& fs = MountFs::self();
  if (fs.past(from) || fs.past(to)) return -EROFS;
  auto hold = fs.hold();
  At old_at(fs, from), new_at(fs, to);
  if (int r = error_of(old_at, new_at)) return r;
  if (linkat(old_at.dir(), old_at.name(), new_at.dir(), new_at.name(), 0) != 0) return -errno;
  if (!fs.rec()) return 0;
  // The new name is an item of its own; the other name's record does not change (the index does not
  // hold link counts).
  int r = fs.rec()->added(to);
  if (r != 0 && unlinkat(new_at.dir(), new_at.name(), 0) != 0) fs.rec()->lost("the undo of the link", to, -errno);
  return r;
}

// unlink and rmdir: probed, applied, then recorded.
int remove_entry(const char* path, int flags) {
  MountFs& fs = MountFs::self();
  if (fs.past(path)) return -EROFS;
  auto hold = fs.hold();
  index_iface_props held;
  bool known = false;
  if (int r = probe_path(fs, path, held, known)) return r;
  At at(fs, path);
  if (at.error()) return at.error();
  if (unlinkat(at.dir(), at.name(), flags) != 0) return -errno;
  if (fs.rec()) fs.open_paths.unlinked(path);
  if (!known) return 0;
  int r = fs.rec()->deleted(held);
  if (r != 0) fs.rec()->lost(flags ? "rmdir" : "unlink", path, r);
  return r;
}

int op_unlink(const char* path) { return remove_entry(path, 0); }
int op_rmdir(const char* path) { return remove_entry(path, AT_REMOVEDIR); }

bool same_inode(const At& a, const At& b) {
  struct stat sa, sb;
  return !a.error() && !b.error() && fstatat(a.dir(), a.name(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstatat(b.dir(), b.name(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The records of a rename that was applied: what it replaced ends, what moved keeps its GUIDs.
int record_rename(MountFs& fs, const char* from, const char* to, unsigned flags, const index_iface_props& moved,
                  bool moved_known, const index_iface_props& there, bool there_known) {
  MountRecorder& rec = *fs.rec();
  if (flags & RENAME_EXCHANGE) {
    int r = moved_known ? rec.renamed(moved, from, to) : rec.changed(to);
    if (r == 0) r = there_known ? rec.renamed(there, to, from) : rec.changed(from);
    return r;
  }
  if (there_known && there.object_guid != moved.object_guid)
    if (int r = rec.deleted(there)) return r;
  return moved_known ? rec.renamed(moved, from, to) : rec.changed(to);
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  MountFs& fs = MountFs::self();
  if (fs.past(from) || fs.past(to)) return -EROFS;
  auto hold = fs.hold();
  At old_at(fs, from), new_at(fs, to);
  // Two names of one file: the rename does nothing, and nothing is recorded.
  bool noop = !(flags & RENAME_EXCHANGE) && same_inode(old_at, new_at);
  index_iface_props moved, there;
  bool moved_known = false, there_known = false;
  if (!noop) {
    if (int r = probe_path(fs, from, moved, moved_known)) return r;
    there_known = fs.rec() && fs.rec()->held(to, there) == 0;
  }
  if (int r = error_of(old_at, new_at)) return r;
  if (renameat2(old_at.dir(), old_at.name(), new_at.dir(), new_at.name(), flags) != 0) return -errno;
  if (!fs.rec() || noop) return 0;
  fs.open_paths.renamed(from, to, flags & RENAME_EXCHANGE);
  int r = record_rename(fs, from, to, flags, moved, moved_known, there, there_known);
  if (r != 0) fs.rec()->lost("rename to " + std::string(to) + " of", from, r);
  return r;
}

// chmod, chown and utimens: applied, recorded, and put back when the record is refused.
template <class Apply, class Undo>
int change_attributes(const char* path, fuse_file_info* fi, Apply apply, Undo undo) {
  MountFs& fs = MountFs::self();
  if (fs.past(path)) return -EROFS;
  std::string known_path = fs.path_for(path, fi);
  if (known_path.empty())  // unlinked, or nothing to record: through the descriptor
    return fd_of(fi) < 0 ? -ENOENT : apply(fd_of(fi), "", AT_EMPTY_PATH);
  path = known_path.c_str();
  auto hold = fs.hold();
  At at(fs, path);
  if (at.error()) return at.error();
  struct stat before;
  if (fstatat(at.dir(), at.name(), &before, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (int r = apply(at.dir(), at.name(), 0)) return r;
  if (!fs.rec()) return 0;
  int r = fs.rec()->changed(path);
  if (r != 0 && undo(at.dir(), at.name(), before) != 0) fs.rec()->lost("the undo of the change of", path, -errno);
  return r;
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return change_attributes(
      path, fi,
      [mode](int dir, const char* name, int flags) {
        return neg_errno(flags ? fchmod(dir, mode) : fchmodat(dir, name, mode, 0));
      },
      [](int dir, const char* name, const struct stat& was) { return fchmodat(dir, name, was.st_mode & 07777, 0); });
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return change_attributes(
      path, fi,
      [uid, gid](int dir, const char* name, int flags) {
        return neg_errno(fchownat(dir, name, uid, gid, flags | AT_SYMLINK_NOFOLLOW));
      },
      [](int dir, const char* name, const struct stat& was) {
        return fchownat(dir, name, was.st_uid, was.st_gid, AT_SYMLINK_NOFOLLOW);
      });
}

int op_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  return change_attributes(
      path, fi,
      [tv](int dir, const char* name, int flags) {
        return neg_errno(flags ? futimens(dir, tv) : utimensat(dir, name, tv, AT_SYMLINK_NOFOLLOW));
      },
      [](int dir, const char* name, const struct stat& was) {
        struct timespec old[2] = {was.st_atim, was.st_mtim};
        return utimensat(dir, name, old, AT_SYMLINK_NOFOLLOW);
      });
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  MountFs& fs = MountFs::self();
  if (fs.past(path)) return -EROFS;
  std::string known_path = fs.path_for(path, fi);
  if (known_path.empty()) return fd_of(fi) < 0 ? -ENOENT : neg_errno(ftruncate(fd_of(fi), size));
  path = known_path.c_str();
  auto hold = fs.hold();
  index_iface_props held;
  bool known = false;
  if (int r = probe_path(fs, path, held, known)) return r;
  int fd = fd_of(fi);
  if (fd < 0) {
    At at(fs, path);
    if (at.error()) return at.error();
    fd = openat(at.dir(), at.name(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return -errno;
  int r = neg_errno(ftruncate(fd, size));
  if (fd_of(fi) < 0) close(fd);
  if (r != 0 || !fs.rec()) return r;
  r = fs.rec()->changed(path);
  if (r != 0) fs.rec()->lost("truncate", path, r);
  return r;
}

// The kernel's writeback cache reads pages of files opened write-only and appends by itself.
int open_flags(const MountFs& fs, int flags) {
  flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  if (fs.writeback) {
    if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    flags &= ~O_APPEND;
  }
  return flags | O_CLOEXEC;
}

int op_open(const char* path, fuse_file_info* fi) {
  MountFs& fs = MountFs::self();
  int fd = -1;
  if (fs.past(path)) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    if (int r = fs.past_view().open_data(path, fd)) return r;
  } else {
    At at(fs, path);
    if (at.error()) return at.error();
    fd = openat(at.dir(), at.name(), open_flags(fs, fi->flags));
    if (fd < 0 && errno == EACCES && fs.writeback)  // a write-only file for a caller who may not read it
      fd = openat(at.dir(), at.name(), (fi->flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC);
    if (fd < 0) return -errno;
  }
  OpenFile* of = new OpenFile(fd, false);
  fs.opened(of, path);
  fi->fh = reinterpret_cast<uint64_t>(of);
  return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  MountFs& fs = MountFs::self();
  if (fs.past(path)) return -EROFS;
  auto hold = fs.hold();
  int flags = open_flags(fs, fi->flags);
  At at(fs, path);
  if (at.error()) return at.error();
  int fd = openat(at.dir(), at.name(), flags | O_CREAT | O_EXCL, mode);
  bool made = fd >= 0;
  // Made by someone else since the kernel looked: then this is an open of what is there.
  if (!made && errno == EEXIST && !(fi->flags & O_EXCL)) fd = openat(at.dir(), at.name(), flags);
  if (fd < 0) return -errno;
  if (made)
    if (int r = record_new(fs, path, at, false)) {
      close(fd);
      return r;
    }
  OpenFile* of = new OpenFile(fd, made);
  fs.opened(of, path);
  fi->fh = reinterpret_cast<uint64_t>(of);
  return 0;
}

// The first write since the file's last record: the change cannot be taken back, so it is probed.
int before_write(MountFs& fs, OpenFile* of) {
  if (of->dirty || !fs.rec()) return 0;
  std::string path = fs.open_paths.path_of(of);
  if (!of->created && !path.empty()) {
    auto hold = fs.hold();
    index_iface_props held;
    bool known = false;
    if (int r = probe_path(fs, path.c_str(), held, known)) return r;
  }
  of->dirty = true;
  return 0;
}

int op_read_buf(const char*, fuse_bufvec** bufp, size_t size, off_t off, fuse_file_info* fi) {
  fuse_bufvec* src = static_cast<fuse_bufvec*>(malloc(sizeof(fuse_bufvec)));
  if (!src) return -ENOMEM;
  *src = FUSE_BUFVEC_INIT(size);
  src->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  src->buf[0].fd = file_of(fi)->fd;
  src->buf[0].pos = off;
  *bufp = src;  // libfuse frees it
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  return neg_errno(static_cast<int>(pread(file_of(fi)->fd, buf, size, off)));
}

int op_write_buf(const char*, fuse_bufvec* buf, off_t off, fuse_file_info* fi) {
  MountFs& fs = MountFs::self();
  OpenFile* of = file_of(fi);
  if (int r = before_write(fs, of)) return r;
  fuse_bufvec dst = FUSE_BUFVEC_INIT(fuse_buf_size(buf));
  dst.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  dst.buf[0].fd = of->fd;
  dst.buf[0].pos = off;
  return static_cast<int>(fuse_buf_copy(&dst, buf, FUSE_BUF_SPLICE_NONBLOCK));
}

int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  MountFs& fs = MountFs::self();
  OpenFile* of = file_of(fi);
  if (int r = before_write(fs, of)) return r;
  return neg_errno(static_cast<int>(pwrite(of->fd, buf, size, off)));
}

int op_fallocate(const char*, int mode, off_t off, off_t len, fuse_file_info* fi) {
  MountFs& fs = MountFs::self();
  OpenFile* of = file_of(fi);
  if (int r = before_write(fs, of)) return r;
  return neg_errno(fallocate(of->fd, mode, off, len));
}

int op_statfs(const char*, struct statvfs* st) { return neg_errno(fstatvfs(MountFs::self().src(), st)); }

// Every close(2) of the file: the run of writes since the last record is recorded now, so that the
// close answers EIO when the library refuses it.
int op_flush(const char*, fuse_file_info* fi) { return record_written(MountFs::self(), file_of(fi)); }

int op_release(const char*, fuse_file_info* fi) {
  MountFs& fs = MountFs::self();
  OpenFile* of = file_of(fi);
  if (int r = record_written(fs, of)) fs.rec()->lost("the writes to", fs.open_paths.path_of(of), r);
  if (fs.rec()) fs.open_paths.remove(of);
  close(of->fd);
  delete of;
  return 0;
}

int op_fsync(const char*, int datasync, fuse_file_info* fi) {
  OpenFile* of = file_of(fi);
  if ((datasync ? fdatasync(of->fd) : fsync(of->fd)) != 0) return -errno;
  return record_written(MountFs::self(), of);
}

// A directory handle: the real directory's stream, or the path of one of the past view (readdir is
// given no path: nullpath_ok).
struct OpenDir : Handle {
  OpenDir() : Handle(true) {}
  DIR* stream = nullptr;
  std::string past_path;
};

int op_opendir(const char* path, fuse_file_info* fi) {
  MountFs& fs = MountFs::self();
  OpenDir* od = new OpenDir;
  if (fs.past(path)) {
    od->past_path = path;
  } else {
    At at(fs, path);
    int fd = at.error() ? -1 : openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    od->stream = fd < 0 ? nullptr : fdopendir(fd);
    if (!od->stream) {
      int err = at.error() ? -at.error() : errno;
      if (fd >= 0) close(fd);
      delete od;
      return -err;
    }
  }
  fi->fh = reinterpret_cast<uint64_t>(od);
  return 0;
}

int op_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  MountFs& fs = MountFs::self();
  OpenDir* od = reinterpret_cast<OpenDir*>(fi->fh);
  const auto none = static_cast<fuse_fill_dir_flags>(0);
  if (!od->stream) {
    std::vector<std::string> names;
    if (int r = fs.past_view().list(od->past_path.c_str(), names)) return r;
    fill(buf, ".", nullptr, 0, none);
    fill(buf, "..", nullptr, 0, none);
    for (const std::string& n : names) fill(buf, n.c_str(), nullptr, 0, none);
    return 0;
  }
  // The whole directory in one go (offset 0 to every entry): libfuse keeps it for the reads that follow.
  rewinddir(od->stream);
  errno = 0;
  while (struct dirent* e = readdir(od->stream)) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, none)) break;
  }
  return -errno;
}

int op_releasedir(const char*, fuse_file_info* fi) {
  OpenDir* od = reinterpret_cast<OpenDir*>(fi->fh);
  if (od->stream) closedir(od->stream);
  delete od;
  return 0;
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  MountFs& fs = MountFs::self();
  cfg->use_ino = 1;      // hard links show one inode, as on SOURCE
  cfg->hard_remove = 1;  // an unlinked open file is gone from SOURCE at once, not renamed aside
  // Reads and writes need no path (OpenPaths keeps the ones a record needs): libfuse skips its lookup.
  cfg->nullpath_ok = 1;
  if (conn->capable & FUSE_CAP_WRITEBACK_CACHE) {
    conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    fs.writeback = true;
  }
  conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_SPLICE_READ);
  // A truncating open comes as its own truncate, which is probed and recorded as one.
  conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
  conn->max_write = 1u << 20;
  return &fs;
}

fuse_operations operations() {
  fuse_operations ops;
  memset(&ops, 0, sizeof ops);
  ops.getattr = op_getattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.truncate = op_truncate;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.statfs = op_statfs;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.init = op_init;
  ops.create = op_create;
  ops.utimens = op_utimens;
  ops.write_buf = op_write_buf;
  ops.read_buf = op_read_buf;
  ops.fallocate = op_fallocate;
  return ops;
}

void set_stop_signals(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(how, &set, nullptr);
}

}  // namespace

bool serve_mount(const MountSetup& setup, const std::function<void()>& announce, std::string& why) {
  MountFs fs(setup);
  if (!fs.open_source(why)) return false;
  std::string options = "default_permissions,fsname=iiface:" + setup.source + ",subtype=iiface";
  if (geteuid() == 0) options += ",allow_other";
  std::vector<std::string> words = {"iiface", "-o", options};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_operations ops = operations();
  fuse* f = fuse_new(&args, &ops, sizeof ops, &fs);
  fuse_opt_free_args(&args);  // libfuse may have copied them into storage of its own
  if (!f) {
    why = "libfuse refused the mount options";
    return false;
  }
  if (fuse_mount(f, setup.mountpoint.c_str()) != 0) {
    why = "cannot mount at " + setup.mountpoint + " (libfuse's message is above)";
    fuse_destroy(f);
    return false;
  }
  fuse_session* se = fuse_get_session(f);
  fuse_set_signal_handlers(se);
  set_stop_signals(SIG_UNBLOCK);  // the loop's threads block them; this one ends the loop
  announce();
  fuse_loop_config loop;
  memset(&loop, 0, sizeof loop);
  loop.clone_fd = 0;
  loop.max_idle_threads = static_cast<unsigned>(setup.max_threads);
  int r = fuse_loop_mt(f, &loop);
  fuse_remove_signal_handlers(se);
  fuse_unmount(f);
  fuse_destroy(f);
  if (r != 0 && r != SIGINT && r != SIGTERM && r != SIGHUP) fprintf(stderr, "iiface: the FUSE loop ended with %d\n", r);
  return true;
}

}  // namespace iiface_tool
