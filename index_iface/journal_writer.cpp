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

#include "hot_path.h"
#include "log_writer.h"
#include "zo_file.h"

namespace {

const char kSourceFile[] = "journal_writer.cpp";
constexpr int kJournalMode = 0644;

// The mark the calling thread's last durable append reached: a change waits for its own append, which
// is the last this thread made, once cl_lock is released.
thread_local uint64_t t_append_mark = 0;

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

bool sync_directory_of(const std::string& path) {
  const std::string dir = path.substr(0, path.rfind('/'));
  CZoError err = CZoDirectory::Sync(dir.c_str());
  if (err.IsError())
    ZO_LOG(-1, __PRETTY_FUNCTION__, "INDEX_IFACE: Error: could not sync the directory [%s] [%s].", dir.c_str(),
           err.AsString().c_str());
  return !err.IsError();
}

// A deletion whose directory sync fails is retried whole by the caller: the second Delete finds the
// journal gone (ignored) and the sync is tried again.
bool retire(const std::string& path, bool sync_directory) {
  if (!CZoFile::Delete(path.c_str(), true).IsError()) return !sync_directory || sync_directory_of(path);
  const size_t slash = path.rfind('/');
  const std::string aside = path.substr(0, slash + 1) + "delivered_" + path.substr(slash + 1);
  CZoError err = CZoFile::Rename(path.c_str(), aside.c_str());
  if (err.IsError())
    ZO_LOG(-1, __PRETTY_FUNCTION__, "INDEX_IFACE: Error: delivered journal [%s] can neither be deleted nor renamed "
           "[%s]; refusing changes until it can.", path.c_str(), err.AsString().c_str());
  return !err.IsError() && (!sync_directory || sync_directory_of(path));
}

}  // namespace journal_name

IIFACE_HOT CZoError write_whole_line(CZoFile* file, const char* text, size_t length) {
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
// Durable, the journal it replaces is synced first, so that every change appended to it is on disk
// once it is no longer current; then the new journal is synced with its directory before it takes an
// append (an acknowledged change must not sit in a file whose name a power loss takes away). A journal
// created here that cannot be synced is removed again, so that the next attempt can create it.
int journal_writer::open(const std::string& path, int flags) {
  std::shared_ptr<CZoFile> file;
  try {
    file = std::make_shared<CZoFile>();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (durable_) sync_before_replacing();
  CZoError err = file->Open(path.c_str(), flags, kJournalMode);
  unsigned long long size = 0;
  if (!err.IsError()) err = file->Size(size);
  if (!err.IsError() && durable_) err = file->Sync();
  if (err.IsError()) {
    ZO_LOG(-1, __PRETTY_FUNCTION__, "INDEX_IFACE: Error: open file [%s] failed with the error [%s].", path.c_str(),
           err.AsString().c_str());
  }
  int result = err.IsError() ? FXErrorUtil::GetErrNo(err) : 0;
  if (err.IsError() && result == 0) result = EIO;  // never 0, so a failure is never taken for success
  if (result == 0 && durable_ && !journal_name::sync_directory_of(path)) result = EIO;
  if (result != 0) {
    if (file->IsOpen() && (flags & O_CREAT) != 0) (void)CZoFile::Delete(path.c_str(), true);  // retried whole
    return result;
  }
  if (group_) {
    std::lock_guard<std::mutex> hold(group_->mutex);
    file_ = std::move(file);
    group_->synced = group_->appended.load();  // the journal replaced is on disk whole, the new one as opened
  } else {
    file_ = std::move(file);
  }
  sync_failed_ = false;
  bytes_ = size;
  torn_ = false;
  return 0;
}

// A failure is noted for the changes still waiting on this journal; the switch goes on all the same:
// the journal's changes are in the caches and are delivered from there, and the next journal starts
// clean.
void journal_writer::sync_before_replacing() {
  if (!file_ || sync_failed_) return;
  CZoError err = file_->Sync();
  if (err.IsError()) note_sync_failure(*file_, group_->appended.load(), err);
}

void journal_writer::note_sync_failure(const CZoFile& file, uint64_t upto, const CZoError& err) {
  ZO_LOG(-1, __PRETTY_FUNCTION__, "INDEX_IFACE: Error: could not sync journal [%s] [%s]; refusing changes until "
         "the next journal.", file.GetName(), err.AsString().c_str());
  const int e = FXErrorUtil::GetErrNo(err);
  group_commit& g = *group_;
  std::lock_guard<std::mutex> hold(g.mutex);
  // Linux may drop the pages that failed to be written and report the next sync clean: nothing
  // appended up to here may be taken as durable, ever.
  if (g.failed_upto == 0) g.failed_after = g.synced;
  g.failed_upto = std::max(g.failed_upto, upto);
  g.failed_errno = e != 0 ? e : EIO;
  sync_failed_ = true;
}

void journal_writer::close() {
  if (group_) {
    sync_before_replacing();
    std::lock_guard<std::mutex> hold(group_->mutex);
    file_.reset();
  } else {
    file_.reset();
  }
  bytes_ = 0;
  torn_ = false;
}

bool journal_writer::set_durable(bool durable) {
  durable_ = false;
  group_.reset();
  if (!durable) return true;
  group_.reset(new (std::nothrow) group_commit());
  durable_ = group_ != nullptr;
  return durable_;
}

int journal_writer::wait_synced() {
  const uint64_t mark = t_append_mark;
  group_commit& g = *group_;
  std::unique_lock<std::mutex> hold(g.mutex);
  auto outcome = [&]() -> int {
    if (mark > g.failed_after && mark <= g.failed_upto) return g.failed_errno;
    return mark <= g.synced ? 0 : -1;  // -1: not yet known
  };
  while (outcome() < 0 && (g.syncing || !file_)) {
    if (!file_) return EIO;  // closed before it was synced: the close's own sync failed
    g.synced_cv.wait(hold);
  }
  if (int known = outcome(); known >= 0) return known;
  // This caller syncs for everyone: what has been appended so far is covered by its fdatasync.
  g.syncing = true;
  std::shared_ptr<CZoFile> file = file_;
  const uint64_t upto = g.appended.load();
  hold.unlock();
  CZoError err = file->Sync();
  if (err.IsError()) note_sync_failure(*file, upto, err);
  hold.lock();
  g.syncing = false;
  if (!err.IsError() && upto > g.synced) g.synced = upto;
  g.synced_cv.notify_all();
  const int known = outcome();
  return known >= 0 ? known : EIO;
}

IIFACE_HOT int journal_writer::append(const char* text, size_t length) {
  try {
    CZoError err = write_whole_line(file_.get(), text, length);
    if (!err.IsError()) {
      bytes_ += length;
      if (durable_) t_append_mark = group_->appended.fetch_add(length) + length;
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
