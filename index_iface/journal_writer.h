// The journal files of one share: their names, and the writer of the current one.
//
// A journal is a plain concatenation of entry lines, each ended by "\n", named collect_file_ and ten
// digits so that names sort by sequence. The writer owns the open file of the current journal and
// the length of its whole lines: every append is one write of one whole line, and a failed or short
// append is cut back to the last whole line, so later lines never continue a torn one and a replay
// never reads two records as one. Owned by iiface_state; every call is made under cl_lock for writing,
// except wait_synced().
//
// Durable (nDurability 1), a change is on disk before its call returns: every journal is synced with
// its directory when it is opened, the journal it replaces is synced before it is closed, and a caller
// waits after its append, outside cl_lock, in wait_synced(). The waits group-commit: one caller syncs
// what has been appended when its fdatasync begins, and every caller whose append that covers returns
// with it; callers that arrive meanwhile are covered by the next one. Not durable, nothing here syncs
// and an append costs what it always did.
#pragma once

#include <condition_variable>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zo_error.h"

class CZoFile;

namespace journal_name {
constexpr char kPrefix[] = "collect_file_";
// dir/collect_file_NNNNNNNNNN.
std::string of(const std::string& dir, uint32_t number);
// The sequence number a journal's leaf name carries.
uint32_t number_of(const std::string& leaf);
// The leaf names of the journals in dir, oldest first: 0, or the errno of a directory that cannot
// be read (logged).
int list(const std::string& dir, std::vector<std::string>& leaves);
// Takes a delivered journal out of the journals a start replays: deleted, or else renamed to a name
// that is not a journal's. With sync_directory, the journal's directory is synced after it, so that
// a power loss cannot bring the journal back. False (logged) when neither worked or the sync failed.
bool retire(const std::string& path, bool sync_directory);
// The directory that holds path, synced: true, or false (logged).
bool sync_directory_of(const std::string& path);
}  // namespace journal_name

// One write of a whole line; a short count is a failure (the write is not retried).
CZoError write_whole_line(CZoFile* file, const char* text, size_t length);

class journal_writer {
 public:
  journal_writer();
  ~journal_writer();
  journal_writer(const journal_writer&) = delete;
  journal_writer& operator=(const journal_writer&) = delete;

  // Set by init before the first open: whether changes are durable (see above). Never throws
  // (memory that runs out leaves the writer not durable and answers false).
  bool set_durable(bool durable);
  bool durable() const { return durable_; }

  // Opens path as the current journal with the given open(2) flags; its whole lines are what it
  // holds. Durable, the new journal and its directory are synced, and so is the journal it replaces.
  // The journal open before stays current when this fails. 0 or errno (logged).
  int open(const std::string& path, int flags);
  void close();
  bool is_open() const { return file_ != nullptr; }

  // Appends one line with one write: 0, or the failed write's errno (ENOMEM when memory ran out for
  // its error). A failure is cut back at once; a journal that cannot be cut stays torn until
  // settle(). Never throws.
  int append(const char* text, size_t length);
  // Takes the last appended line, of length bytes, off again; a journal that cannot be cut back is
  // torn until settle(). Never throws.
  void take_back(size_t length);
  // Cuts a torn journal back to its whole lines: true when it is whole (logged either way).
  bool settle();

  bool torn() const { return torn_; }
  uint64_t whole_bytes() const { return bytes_; }
  // Whether a sync of the current journal has failed: what it holds beyond its last good sync may be
  // lost at a power loss however later syncs end, so changes are refused until the next journal.
  bool sync_failed() const { return sync_failed_.load(); }

  // Durable only. Without cl_lock, after a successful append of the calling thread: returns once
  // that append is on disk. 0, or the errno of the failed sync that should have carried it (the
  // change is then in the journal and the caches, but not known to be durable). Never throws.
  int wait_synced();

 private:
  bool cut_back();  // to bytes_; false (logged when memory allows) when the file cannot be cut
  // Syncs the current file before it is replaced or closed; a failure is noted (logged).
  void sync_before_replacing();
  // What a failed sync of file covering the marks up to upto means for the changes waiting on it.
  void note_sync_failure(const CZoFile& file, uint64_t upto, const CZoError& err);

  std::shared_ptr<CZoFile> file_;  // shared with a wait_synced() syncing it; swapped under group_->mutex
  uint64_t bytes_ = 0;  // of whole lines
  bool torn_ = false;   // the file may hold part of a line behind its whole lines
  bool durable_ = false;
  std::atomic<bool> sync_failed_{false};  // since the current journal was opened

  // Group commit, made by set_durable(true) only, so that a writer that is not durable stays as
  // small as it was. Marks count the bytes ever appended by this writer across its journals (a line
  // taken back is not subtracted), so that one number orders every append.
  struct group_commit {
    std::atomic<uint64_t> appended{0};  // written under cl_lock, after the write has returned
    std::mutex mutex;                   // taken alone, or inside cl_lock; never held across a sync
    std::condition_variable synced_cv;  // a sync ended
    uint64_t synced = 0;                // marks up to this are on disk; guarded by mutex
    bool syncing = false;               // a caller is in fdatasync; guarded by mutex
    uint64_t failed_after = 0;          // marks in (failed_after, failed_upto] met a failed sync;
    uint64_t failed_upto = 0;           //   both guarded by mutex
    int failed_errno = 0;               // guarded by mutex
  };
  std::unique_ptr<group_commit> group_;
};
