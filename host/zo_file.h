// Files and directories over POSIX.
//
// CZoFile owns at most one open descriptor; the destructor closes it. One object is used by one
// thread at a time. Every operation reports failure through CZoError carrying the errno.
// Open takes the Linux open(2) flag and mode values as given (for example 1729 = O_WRONLY|O_CREAT|
// O_EXCL|O_TRUNC|O_APPEND). Opening an object that is already open closes the previous file first.
#pragma once

#include <string>

#include "zo_error.h"

class CZoFile {
 public:
  CZoFile() = default;
  ~CZoFile();
  CZoFile(const CZoFile&) = delete;
  CZoFile& operator=(const CZoFile&) = delete;

  CZoError Open(const char* path, int flags, int mode);
  // Writes up to len bytes (retrying on EINTR); *written receives the count actually written. A short
  // count without an error is possible (a full disk, or the fault seam) and is the caller's to judge.
  CZoError Write(const void* buf, unsigned int len, unsigned int* written);
  // Reads up to len bytes, looping until len bytes or end of file; *got receives the count.
  CZoError Read(void* buf, unsigned int len, unsigned int* got);
  CZoError Size(unsigned long long& size);
  // Cuts the file to size bytes (used to take a torn append back off a journal).
  CZoError Truncate(unsigned long long size);
  // Flushes written data to stable storage (fdatasync). After it returns, the data survives a power
  // loss; a new file's name does so only once its directory is synced too (CZoDirectory::Sync).
  // After a failure, what reached the disk is unknown: the data must not be taken as durable on a
  // later successful Sync (the kernel may have dropped the pages that failed to be written).
  CZoError Sync();
  CZoError Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The path given to the last Open, for messages; "" when never opened.
  const char* GetName() const { return name_.c_str(); }

  static CZoError Delete(const char* path, bool ignore_missing);
  // Renames from to to (rename(2): an existing to is replaced).
  static CZoError Rename(const char* from, const char* to);
  // Copies the contents of from to to (created or truncated, mode 0644).
  static CZoError Copy(const char* from, const char* to);

 private:
  int fd_ = -1;
  std::string name_;
};

class CZoDirectory {
 public:
  // Creates path; with recursive true also its missing parents. An existing directory is success.
  static CZoError Create(const char* path, bool recursive);
  // Removes path; with recursive true also everything below it (symbolic links are removed, never
  // followed). A missing path is success when ignore_missing is true.
  static CZoError Remove(const char* path, bool recursive, bool ignore_missing);
  // Syncs path's entries (fsync of the directory): the files created, deleted or renamed in it
  // before the call keep their names across a power loss.
  static CZoError Sync(const char* path);
};
