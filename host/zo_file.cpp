/*
 * Wraps POSIX file and directory calls so that a failure comes back as a CZoError naming the call,
 * the path and the errno. Most operations first ask fault_seam whether to fail, then make the
 * system call, and report to power_loss only what has succeeded, while a simulation runs. A
 * CZoFile owns one descriptor, negative when closed, and keeps its path for messages and for both
 * hooks. Written data needs Sync to be durable, while a created, renamed or deleted name needs
 * CZoDirectory::Sync on its parent.
 */
#include "zo_file.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fault_seam.h"
#include "power_loss.h"

namespace {

// ErrorErrNo appends the system's text and negates the errno into the code: ENOENT (2) from an
// open of /a/b gives "open [/a/b]: No such file or directory" with code -2.
CZoError FileError(const char* function, int line, int errnum, const char* what, const char* path) {
  return FXErrorUtil::ErrorErrNo(FXCodeLocation(__FILE__, function, line), errnum, "%s [%s]", what, path);
}
// A macro, so that function and line are those of the failing method and not of a shared helper.
#define ZO_FILE_ERROR(errnum, what, path) FileError(__PRETTY_FUNCTION__, __LINE__, (errnum), (what), (path))

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Copying a file onto itself would truncate it before the first read: all data lost.
bool SameFile(const char* a, const char* b) {
  // Device and inode together identify a file, so two hard links, or a link and its target, count
  // as the same. When either path cannot be examined, typically because the target does not exist
  // yet, the answer is false.
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool Exists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0;
}

}  // namespace

CZoFile::~CZoFile() {
  // A close failure cannot be reported from a destructor; callers that care call Close().
  if (fd_ >= 0) ::close(fd_);
}

CZoError CZoFile::Open(const char* path, int flags, int mode) {
  if (fd_ >= 0) Close();  // result ignored: the previous file is given up either way
  name_ = path ? path : "";
  if (int e = fault_seam::Check(fault_seam::Op::kFileOpen, name_)) return ZO_FILE_ERROR(e, "open", name_.c_str());
  // Asked before the open, because afterwards the file exists either way. Opening an existing file
  // with O_CREAT creates no entry and is not noted.
  const bool creates = power_loss::Running() && (flags & O_CREAT) != 0 && !Exists(name_.c_str());
  int fd;
  do {
    fd = ::open(name_.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  // fd_ is still negative here while name_ already holds the new path, so later calls fail with
  // EBADF and name this file.
  if (fd < 0) return ZO_FILE_ERROR(errno, "open", name_.c_str());
  if (creates) power_loss::NoteCreated(name_);
  fd_ = fd;
  return CZoError::Success();
}

// An armed short write really writes the shorter count, so that the file holds exactly what a full
// disk would have left behind.
CZoError CZoFile::Write(const void* buf, unsigned int len, unsigned int* written) {
  *written = 0;
  if (fd_ < 0) return ZO_FILE_ERROR(EBADF, "write", name_.c_str());
  unsigned int want = len;
  if (int e = fault_seam::Check(fault_seam::Op::kFileWrite, name_, &want)) return ZO_FILE_ERROR(e, "write", name_.c_str());
  // The seam may lower want but never raise it past the caller's buffer. With len 100 and want
  // lowered to 30, 30 bytes are written and the result is success, so callers must compare
  // *written with len.
  want = std::min(want, len);
  const char* p = static_cast<const char*>(buf);
  while (*written < want) {
    ssize_t n = ::write(fd_, p + *written, want - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ZO_FILE_ERROR(errno, "write", name_.c_str());
    if (n == 0) break;  // no progress and no error: report the short count
    *written += static_cast<unsigned int>(n);
  }
  return CZoError::Success();
}

CZoError CZoFile::Read(void* buf, unsigned int len, unsigned int* got) {
  *got = 0;
  if (fd_ < 0) return ZO_FILE_ERROR(EBADF, "read", name_.c_str());
  if (int e = fault_seam::Check(fault_seam::Op::kFileRead, name_)) return ZO_FILE_ERROR(e, "read", name_.c_str());
  char* p = static_cast<char*>(buf);
  // A single read may return less than asked. Looping until len or end of file means that a
  // successful short count marks the end of the file, which Copy relies on.
  while (*got < len) {
    ssize_t n = ::read(fd_, p + *got, len - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ZO_FILE_ERROR(errno, "read", name_.c_str());
    if (n == 0) break;  // end of file
    *got += static_cast<unsigned int>(n);
  }
  return CZoError::Success();
}

CZoError CZoFile::Size(unsigned long long& size) {
  struct stat st;
  if (fd_ < 0) return ZO_FILE_ERROR(EBADF, "fstat", name_.c_str());
  if (::fstat(fd_, &st) != 0) return ZO_FILE_ERROR(errno, "fstat", name_.c_str());
  size = static_cast<unsigned long long>(st.st_size);
  return CZoError::Success();
}

// The power-loss model is not told: like written bytes, the new length counts there only from the
// next Sync, which reads the whole file back.
CZoError CZoFile::Truncate(unsigned long long size) {
  if (fd_ < 0) return ZO_FILE_ERROR(EBADF, "ftruncate", name_.c_str());
  if (int e = fault_seam::Check(fault_seam::Op::kFileTruncate, name_)) return ZO_FILE_ERROR(e, "ftruncate", name_.c_str());
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ZO_FILE_ERROR(errno, "ftruncate", name_.c_str());
  return CZoError::Success();
}

CZoError CZoFile::Sync() {
  if (fd_ < 0) return ZO_FILE_ERROR(EBADF, "fdatasync", name_.c_str());
  if (int e = fault_seam::Check(fault_seam::Op::kFileSync, name_)) return ZO_FILE_ERROR(e, "fdatasync", name_.c_str());
  int rc;
  do {
    rc = ::fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ZO_FILE_ERROR(errno, "fdatasync", name_.c_str());
  // Must run while fd_ is open, since NoteSynced reads the content back through the descriptor.
  if (power_loss::Running()) power_loss::NoteSynced(name_, fd_);
  return CZoError::Success();
}

// The descriptor is released even when close reports an error (Linux frees it regardless, and a
// retry could close a descriptor another thread has since been given).
CZoError CZoFile::Close() {
  if (fd_ < 0) return CZoError::Success();
  int fd = fd_;
  // Cleared before anything can fail, so that no return path leaves a number that the destructor
  // would close a second time.
  fd_ = -1;
  if (int e = fault_seam::Check(fault_seam::Op::kFileClose, name_)) {
    ::close(fd);  // result ignored: the injected failure is the one reported
    return ZO_FILE_ERROR(e, "close", name_.c_str());
  }
  if (::close(fd) != 0 && errno != EINTR) return ZO_FILE_ERROR(errno, "close", name_.c_str());
  return CZoError::Success();
}

CZoError CZoFile::Delete(const char* path, bool ignore_missing) {
  if (int e = fault_seam::Check(fault_seam::Op::kFileDelete, path)) return ZO_FILE_ERROR(e, "unlink", path);
  if (::unlink(path) == 0) {
    if (power_loss::Running()) power_loss::NoteDeleted(path);
    return CZoError::Success();
  }
  if (ignore_missing && errno == ENOENT) return CZoError::Success();
  return ZO_FILE_ERROR(errno, "unlink", path);
}

CZoError CZoFile::Rename(const char* from, const char* to) {
  if (int e = fault_seam::Check(fault_seam::Op::kFileRename, from)) return ZO_FILE_ERROR(e, "rename", from);
  if (::rename(from, to) == 0) {
    if (power_loss::Running()) power_loss::NoteRenamed(from, to);
    return CZoError::Success();
  }
  return ZO_FILE_ERROR(errno, "rename", from);
}

CZoError CZoFile::Copy(const char* from, const char* to) {
  if (SameFile(from, to)) return ZO_FILE_ERROR(EINVAL, "copy onto itself", to);
  CZoFile in, out;
  CZoError err = in.Open(from, O_RDONLY, 0);
  // The target is truncated here, so a later failure leaves it partial; nothing restores or
  // removes it.
  if (!err.IsError()) err = out.Open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  static constexpr unsigned int kChunk = 64 * 1024;
  std::string buf(kChunk, '\0');
  unsigned int got = kChunk;
  // got starts at kChunk to enter the loop, and a short read ends it: 150000 bytes are read as
  // 65536, 65536 and 18928. A file of exactly 65536 bytes takes a second read that returns 0 and
  // writes nothing.
  while (!err.IsError() && got == kChunk) {
    err = in.Read(&buf[0], kChunk, &got);
    unsigned int written = 0;
    if (!err.IsError() && got > 0) err = out.Write(buf.data(), got, &written);
    // Write reports a short count as success; without this check a cut-off copy would pass as
    // complete.
    if (!err.IsError() && written < got) err = ZO_FILE_ERROR(ENOSPC, "short write", to);
  }
  // Closed explicitly because the destructor would drop a close error. The copy is not synced.
  if (!err.IsError()) err = out.Close();
  if (err.IsError()) err.Push(FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__), "copy [%s] to [%s]", from, to);
  return err;
}

namespace {

CZoError MakeOneDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return CZoError::Success();
  // Saved because the stat in IsDirectory may overwrite errno.
  int e = errno;
  if (e == EEXIST) return IsDirectory(path.c_str()) ? CZoError::Success() : ZO_FILE_ERROR(ENOTDIR, "mkdir", path.c_str());
  return ZO_FILE_ERROR(e, "mkdir", path.c_str());
}

// The first failure of a removal walk; nftw's callback has no user argument.
thread_local int t_remove_error = 0;

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  int rc = 0;
  // FTW_DEPTH delivers a directory after its contents, so it should be empty by now.
  if (type == FTW_DP) rc = ::rmdir(path);
  else if (type == FTW_DNR || type == FTW_NS) rc = (errno = EACCES, -1);
  else rc = ::unlink(path);
  // An entry that has already vanished is no failure. Keeping the first error preserves the cause,
  // as a file that stays makes its parents fail with ENOTEMPTY later.
  if (rc != 0 && errno != ENOENT && t_remove_error == 0) t_remove_error = errno;
  return 0;  // go on: remove as much as possible, report the first failure
}

}  // namespace

CZoError CZoDirectory::Create(const char* path, bool recursive) {
  std::string p = path ? path : "";
  if (int e = fault_seam::Check(fault_seam::Op::kDirCreate, p)) return ZO_FILE_ERROR(e, "mkdir", p.c_str());
  if (p.empty()) return ZO_FILE_ERROR(ENOENT, "mkdir", p.c_str());
  if (!recursive) return MakeOneDirectory(p);
  // Starting at 1 skips a leading slash: "/a/b/c" makes "/a" and "/a/b" here, and the final call
  // makes "/a/b/c". Existing directories count as success.
  for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    if (p[slash - 1] == '/') continue;
    CZoError err = MakeOneDirectory(p.substr(0, slash));
    if (err.IsError()) return err;
  }
  return MakeOneDirectory(p);
}

CZoError CZoDirectory::Sync(const char* path) {
  if (int e = fault_seam::Check(fault_seam::Op::kFileSync, path)) return ZO_FILE_ERROR(e, "fsync", path);
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ZO_FILE_ERROR(errno, "open", path);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved before close, which may change errno.
  const int e = errno;
  ::close(fd);  // read-only: nothing to lose, and the sync's result is what counts
  if (rc != 0) return ZO_FILE_ERROR(e, "fsync", path);
  if (power_loss::Running()) power_loss::NoteDirectorySynced(path);
  return CZoError::Success();
}

// FTW_PHYS: a symbolic link is removed as a link; its target, inside the tree or not, is untouched.
CZoError CZoDirectory::Remove(const char* path, bool recursive, bool ignore_missing) {
  struct stat st;
  // lstat does not follow a link, so a path that is itself a symbolic link to a directory is
  // refused with ENOTDIR.
  if (::lstat(path, &st) != 0) {
    if (errno == ENOENT && ignore_missing) return CZoError::Success();
    return ZO_FILE_ERROR(errno, "lstat", path);
  }
  if (!S_ISDIR(st.st_mode)) return ZO_FILE_ERROR(ENOTDIR, "rmdir", path);
  if (!recursive) {
    if (::rmdir(path) == 0) return CZoError::Success();
    return ZO_FILE_ERROR(errno, "rmdir", path);
  }
  // The variable outlives the call, so an earlier failed removal on this thread would otherwise be
  // reported again.
  t_remove_error = 0;
  // RemoveEntry returns 0 throughout, so a nonzero result is the walk's own failure, recorded only
  // if no entry failed first. The 32 limits the directories held open at once, not the depth.
  if (::nftw(path, RemoveEntry, 32, FTW_DEPTH | FTW_PHYS) != 0 && t_remove_error == 0) t_remove_error = errno;
  if (t_remove_error != 0) return ZO_FILE_ERROR(t_remove_error, "remove", path);
  return CZoError::Success();
}
