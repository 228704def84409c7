// Journal names and the writer of the current journal (journal_writer.h).
#include "journal_writer.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log_writer.h"
#include "zo_file.h"

namespace {

const char kSourceFile[] = "journal_writer.cpp";
constexpr int kJournalMode = 0644;

}  // namespace

namespace journal_name {

std::string of(const std::string& dir, uint32_t number) {
  char digits[16];
  snprintf(digits, sizeof(digits), "%010u", number);
  return dir + "/" + kPrefix + digits;
}

uint32_t number_of(const std::string& leaf) {
  return static_cast<uint32_t>(strtoul(leaf.c_str() + sizeof(kPrefix) - 1, nullptr, 10));
}

int list(const std::string& dir, std::vector<std::string>& leaves) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    int e = errno;
    ZO_LOG(-1, __PRETTY_FUNCTION__, "Error: can't open directory %s Err [%d : %s]", dir.c_str(), e, strerror(e));
    return e;
  }
  while (struct dirent* entry = readdir(d))
    if (strncmp(entry->d_name, kPrefix, sizeof(kPrefix) - 1) == 0) leaves.emplace_back(entry->d_name);
  closedir(d);
  std::sort(leaves.begin(), leaves.end());
  return 0;
}

bool retire(const std::string& path) {
  if (!CZoFile::Delete(path.c_str(), true).IsError()) return true;
  const size_t slash = path.rfind('/');
  const std::string aside = path.substr(0, slash + 1) + "delivered_" + path.substr(slash + 1);
  CZoError err = CZoFile::Rename(path.c_str(), aside.c_str());
  if (err.IsError())
    ZO_LOG(-1, __PRETTY_FUNCTION__, "INDEX_IFACE: Error: delivered journal [%s] can neither be deleted nor renamed "
           "[%s]; refusing changes until it can.", path.c_str(), err.AsString().c_str());
  return !err.IsError();
}

}  // namespace journal_name

CZoError write_whole_line(CZoFile* file, const char* text, size_t length) {
  unsigned int size = static_cast<unsigned int>(length);
  unsigned int written = 0;
  CZoError err = file->Write(text, size, &written);
  if (err.IsError()) {
    ZO_LOG(-1, __PRETTY_FUNCTION__, "INDEX_IFACE: Error: write file [%s] failed with the error [%s].",
           file->GetName(), err.AsString().c_str());
    err.Push(FXCodeLocation(kSourceFile, __PRETTY_FUNCTION__, __LINE__));
    return err;
  }
  if (written != size) {
    ZO_LOG(-1, __PRETTY_FUNCTION__, "INDEX_IFACE: Error: partial write, requested [%u] wrote [%u].", size, written);
    return FXErrorUtil::ErrorErrNo(FXCodeLocation(kSourceFile, __PRETTY_FUNCTION__, __LINE__), EIO);
  }
  return CZoError();
}

journal_writer::journal_writer() = default;
journal_writer::~journal_writer() = default;

// The new journal is opened on a file object of its own and takes the current one's place only once
// it is open: a journal that cannot be created at a switch leaves the current one open for appends.
int journal_writer::open(const std::string& path, int flags) {
  std::unique_ptr<CZoFile> file(new (std::nothrow) CZoFile());
  if (!file) return ENOMEM;
  CZoError err = file->Open(path.c_str(), flags, kJournalMode);
  unsigned long long size = 0;
  if (!err.IsError()) err = file->Size(size);
  if (err.IsError()) {
    ZO_LOG(-1, __PRETTY_FUNCTION__, "INDEX_IFACE: Error: open file [%s] failed with the error [%s].", path.c_str(),
           err.AsString().c_str());
    return FXErrorUtil::GetErrNo(err);
  }
  file_ = std::move(file);
  bytes_ = size;
  torn_ = false;
  return 0;
}

void journal_writer::close() {
  file_.reset();
  bytes_ = 0;
  torn_ = false;
}

int journal_writer::append(const char* text, size_t length) {
  try {
    CZoError err = write_whole_line(file_.get(), text, length);
    if (!err.IsError()) {
      bytes_ += length;
      return 0;
    }
    // A failed or short append may have left part of this line behind.
    torn_ = !cut_back();
    const int e = FXErrorUtil::GetErrNo(err);
    return e != 0 ? e : EIO;  // never 0, so a failure is never reported as success
  } catch (const std::bad_alloc&) {
    // Only a failed write builds an error: this one failed, and what it left behind is not known.
    torn_ = !cut_back();
    return ENOMEM;
  }
}

void journal_writer::take_back(size_t length) {
  bytes_ -= length;
  if (!cut_back()) torn_ = true;  // the line stays behind the whole lines until settle() cuts it off
}

bool journal_writer::settle() {
  if (!torn_) return true;
  CZoError cut = file_->Truncate(bytes_);
  if (cut.IsError()) {
    ZO_LOG(-1, __PRETTY_FUNCTION__, "INDEX_IFACE: Error: journal [%s] still cannot be cut back to [%llu] bytes: [%s].",
           file_->GetName(), static_cast<unsigned long long>(bytes_), cut.AsString().c_str());
    return false;
  }
  ZO_LOG(1, __PRETTY_FUNCTION__, "INDEX_IFACE: Info: journal [%s] is whole again; accepting changes.", file_->GetName());
  torn_ = false;
  return true;
}

bool journal_writer::cut_back() {
  try {
    CZoError cut = file_->Truncate(bytes_);
    if (!cut.IsError()) return true;
    ZO_LOG(-1, __PRETTY_FUNCTION__, "INDEX_IFACE: Error: could not cut journal [%s] back to [%llu] bytes: [%s].",
           file_->GetName(), static_cast<unsigned long long>(bytes_), cut.AsString().c_str());
  } catch (const std::bad_alloc&) {
    // The failed cut's error could not be built; it failed all the same.
  }
  return false;
}
