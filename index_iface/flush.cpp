// The flush thread, the switch of generations and the delivery of collect files.
//
// The pair of journal names is the pipeline's state: Idle (only a current journal) or Pending (an old
// generation waits to be accepted, or is being sent). A switch succeeds only when Idle, and a failed
// delivery keeps its generation Pending, so at most one flush_internal runs at a time: the flush
// thread's, or that of a caller of flush() whose own switch succeeded. last_flush_ret, which decides
// whether the flush thread resends the pending generation, is stored under cl_lock together with
// the retirement or the failure count, so a result can never overwrite that of a later generation.
//
// The hook file holds deliveries back: flush_internal then returns 0 with the generation still
// Pending and sets flush_held_by_hook. The flush thread retries such a generation at every wake-up,
// so it is sent once the file is gone; flush() gives up with EAGAIN while the file is there instead
// of waiting for a delivery that nobody is going to make, and wakes the thread at every poll once it
// is gone.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cl_guard.h"
#include "collect_handler.h"
#include "entry_line.h"
#include "flush_test_hook.h"
#include "generic_cache.h"
#include "iiface_state.h"
#include "index_iface_perf.h"
#include "log_writer.h"
#include "rk_sync.h"
#include "set_aside.h"
#include "zo_file.h"

namespace {

const char kSourceFile[] = "index_iface.cpp";
const char kEntryFn[] = "void* flush_entry(void*)";
const char kCreateThreadFn[] = "int index_iface::create_thread()";
const char kSwitchFn[] = "int index_iface::switch_cache()";
const char kFlushFn[] = "int index_iface::flush()";
const char kFlushInternalFn[] = "int index_iface::flush_internal()";
const char kSubmitFn[] = "CZoError index_iface::submit_collect_file()";
const char kWriteCollectFn[] = "CZoError index_iface::write_collect_file()";
const char kUpdatesFn[] = "CZoError index_iface::write_file_updates(CZoFile&)";
const char kNonUpdatesFn[] = "CZoError index_iface::write_file_non_updates(CZoFile&)";
const char kExtentsFn[] = "CZoError index_iface::write_extents(CZoFile&)";
const char kSaveFn[] = "void index_iface::save_collect_file()";
const char kCleanupTransFn[] = "void index_iface::cleanup_prev_transaction()";

constexpr unsigned int kPollMs = 1000;
constexpr int kCollectFlags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;
constexpr int kCollectMode = 0644;
static_assert(kCollectFlags == 1601 && kCollectMode == 420, "collect file flags and mode as the host layer takes them");
constexpr EScanJobType kIndexJobType = EScanJobType_NFS_INDEX;
static_assert(kIndexJobType == 28, "the index job's type as the index server knows it");
constexpr int kWaitPollMs = 500;
constexpr int kCompleted = App::ProcessingStatus_COMPLETED;
constexpr int kTransactionOpen = kRkResultTransactionOpen;
static_assert(kCompleted == 3 && kTransactionOpen == 3021, "status and result codes of the transaction channel");

#define HERE(function) FXCodeLocation(kSourceFile, function, __LINE__)

bool hook_file_present(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

// Deletions of files that are done with; a file that cannot be deleted is overwritten (collect file)
// or never read again (retired journal), so the result is deliberately not examined.
void delete_ignoring_result(const std::string& path) { (void)CZoFile::Delete(path.c_str(), true); }

}  // namespace

// The lines of a collect file, written a chunk at a time instead of one write call each (a thousand
// calls for a generation at the default flush count, on the road of every delivery). Each group of
// lines is written out at its end, so that a failed write is reported with the group it belongs to.
class collect_writer {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  collect_writer(CZoFile& file, const std::string& sync_folder) : file_(file), sync_folder_(sync_folder) {
    buffer_.reserve(kChunk + 4096);
  }
  // Writes, oldest first, the entry line of every record of cache that belongs to the group; the
  // first failed write ends the walk.
  template <typename InGroup>
  CZoError write_group(const iiface_cache::cache* cache, InGroup in_group) {
    for (const iiface_cache::item* it = cache->first; it != nullptr; it = it->list_next) {
      if (!in_group(*it->props)) continue;
      CZoError err = add(*it->props);
      if (err.IsError()) return err;
    }
    return drain();
  }

 private:
  CZoError add(const index_iface_props& p) {
    append_entry_line(buffer_, p.idx_ops, p, false, sync_folder_);
    return buffer_.size() >= kChunk ? drain() : CZoError::Success();
  }
  CZoError drain() {
    if (buffer_.empty()) return CZoError::Success();
    CZoError err = write_whole_line(&file_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return err;
  }

  CZoFile& file_;
  const std::string& sync_folder_;
  std::string buffer_;
};

namespace {

// Copies source into dir under leaf, creating dir first. Problems only reach the log.
void save_copy(const std::string& dir, const std::string& source, const std::string& leaf) {
  CZoError err = CZoDirectory::Create(dir.c_str(), true);
  if (err.IsError()) {
    ZO_LOG(-1, kSaveFn, "INDEX_IFACE: Error: can't create directory [%s] Err [%s]", dir.c_str(), err.AsString().c_str());
    return;
  }
  // A copy that fails loses only the diagnostic record of what was sent.
  (void)CZoFile::Copy(source.c_str(), (dir + "/" + leaf).c_str());
}

}  // namespace

#ifdef IIFACE_TEST_HOOKS
namespace flush_test_hook {
namespace {
std::mutex g_mutex;
std::shared_ptr<std::function<void(const char*)>> g_fn;  // guarded by g_mutex
}  // namespace

void set(std::function<void(const char* point)> fn) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_fn = fn ? std::make_shared<std::function<void(const char*)>>(std::move(fn)) : nullptr;
}

void reach(const char* point) {
  std::shared_ptr<std::function<void(const char*)>> fn;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    fn = g_fn;
  }
  if (fn) (*fn)(point);
}
}  // namespace flush_test_hook
#endif

// The flush thread's body. It touches the object last when it clears thread_running: term_thread
// waits for that before anything the thread uses is released.
void* flush_entry(void* arg) {
  iiface_state* self = static_cast<iiface_state*>(arg);
  self->thread_running = true;
  self->note_progress();
  while (!self->thread_stop) {
    if (!self->initialized) {
      self->wait_progress(kPollMs, [self] { return self->initialized || self->thread_stop; });
      continue;
    }
    if (self->flush_after_seconds > 0) {
      ZO_LOG(6, kEntryFn, "INDEX_IFACE: waiting for flush event, flush_after_seconds [%ld].",
             static_cast<long>(self->flush_after_seconds));
      self->flush_event->wait(static_cast<unsigned long>(self->flush_after_seconds) * 1000UL);
    } else {
      ZO_LOG(6, kEntryFn, "INDEX_IFACE: waiting for flush event, infinite wait");
      self->flush_event->wait();
    }
    ZO_LOG(6, kEntryFn, "INDEX_IFACE: flush event received.");
    int r;
    {
      cl_write_hold hold(self->cl_lock);
      if (self->reject_changes) self->settle_refusal();
      r = self->switch_cache();
    }
    IIFACE_FLUSH_HOOK("flush_entry.after_switch");
    // A failed delivery, and one held back by the hook file, is sent again at every wake-up.
    // flush_internal stores its own result in last_flush_ret.
    if (r == 0 || self->last_flush_ret != 0 || self->flush_held_by_hook) (void)self->flush_internal();
  }
  // Cleared and announced under progress_mutex: term_thread may destroy the object as soon as it
  // sees the flag, and it cannot before this hold is released.
  std::lock_guard<std::mutex> hold(self->progress_mutex);
  self->thread_running = false;
  self->progress_cv.notify_all();
  return nullptr;
}

void iiface_state::note_progress() {
  { std::lock_guard<std::mutex> hold(progress_mutex); }  // a waiter has either seen the change or waits
  progress_cv.notify_all();
}

int iiface_state::create_thread() {
  if (!flush_thread->createDetachedThread(flush_entry, this)) {
    ZO_LOG(-1, kCreateThreadFn, "INDEX_IFACE: Error: creation of flush thread failed. [%s]", flush_thread->getLastError());
    return 1;
  }
  while (!thread_running) wait_progress(kPollMs, [this] { return thread_running.load(); });
  return 0;
}

void iiface_state::term_thread() {
  if (!thread_running) return;
  thread_stop = true;
  note_progress();  // a thread that waits for init
  flush_event->set();
  while (thread_running) wait_progress(kPollMs, [this] { return !thread_running; });
  thread_stop = false;
}

int iiface_state::switch_cache() {
  int r;
  if (!old->journal.empty() && !cur->journal.empty()) {
    if (startup) {
      // The older journal of the replay: flushed now, even when it holds nothing.
      startup = false;
      if (old->items.count == 0) ZO_LOG(6, kSwitchFn, "INDEX_IFACE: Info: no items in old_cache. This is a startup condition.");
      return 0;
    }
    ZO_LOG(6, kSwitchFn, "INDEX_IFACE: old_journal_file [%s] and cur_journal_file [%s] are both set. Returning EBUSY.",
           old->journal.c_str(), cur->journal.c_str());
    r = EBUSY;
  } else {
    startup = false;
    if (cur->items.count > 0) {
      std::string next;
      r = create_next_journal_file(next);
      if (r == 0) {
        // The generation changes places whole: caches, renames, path history and journal together.
        std::swap(cur, old);
        cur->journal = std::move(next);
        ZO_LOG(6, kSwitchFn, "INDEX_IFACE: switched caches, cur_cache [%p], old_cache [%p].", static_cast<void*>(&cur->items),
               static_cast<void*>(&old->items));
        ZO_LOG(6, kSwitchFn, "INDEX_IFACE: switched caches, cur_par_cache [%p], old_par_cache [%p].",
               static_cast<void*>(&cur->parents), static_cast<void*>(&old->parents));
        ZO_LOG(6, kSwitchFn, "INDEX_IFACE: switched caches, cur_ren_cache [%p], old_ ren_cache [%p].",
               static_cast<void*>(cur->renames), static_cast<void*>(old->renames));
        return 0;
      }
      // The next journal could not be created: the current one stays current and open for appends.
      ++flush_fail_count;
    } else {
      ZO_LOG(6, kSwitchFn, "INDEX_IFACE: Info: no items in cur_cache. Returning EAGAIN.");
      r = EAGAIN;
    }
  }
  if (static_cast<int32_t>(flush_fail_count.load()) > 5) reject_changes = true;
  return r;
}

int iiface_state::flush() {
  if (int r = check_initialized(kFlushFn)) return r;
  // Counted while it runs, so that cleanup waits for it no longer than it must.
  struct running {
    iiface_state& s;
    explicit running(iiface_state& state) : s(state) { ++s.flushes_running; }
    ~running() {
      --s.flushes_running;
      s.note_progress();
    }
  } counted(*this);
  const uint64_t attempts_before = delivery_attempts;
  int result;
  {
    cl_write_hold hold(cl_lock);
    if (reject_changes) settle_refusal();
    // A refusal for failed deliveries is what this flush may end: it tries the pending generation once
    // more (below), so that a share whose changes are refused recovers once the index server is back.
    // One for the journal that the settling could not end stays.
    if (reject_changes && (journal.torn() || !retired_journal_left.empty())) {
      ZO_LOG(-1, kFlushFn,
             "INDEX_IFACE: Error: not able to flush previous collect files even after [%d] tries. Therefore, "
             "rejecting new changes until the flush issue is resolved.",
             static_cast<int>(flush_fail_count.load()));
      return EIO;
    }
    result = deliver_until_sent(hold, attempts_before);
  }
  // Changes recorded before the call that were set aside are not delivered.
  if (result == 0 && set_aside_attempt > attempts_before) result = EIO;
  return result;
}

int iiface_state::deliver_until_sent(cl_hold& hold, uint64_t attempts_before) {
  ZO_LOG(5, kFlushFn, "INDEX_IFACE: flushing - cur_journal_file [%s], old_journal_file [%s].", cur->journal.c_str(),
         old->journal.c_str());
  const std::string j = cur->journal;
  bool woke_thread = false;
  for (;;) {
    if (j != cur->journal && j != old->journal) return 0;  // retired: everything up to the call is sent
    if (stopping) return EINTR;
    ZO_LOG(7, kFlushFn, "INDEX_IFACE: journal_file [%s], cur_journal_file [%s], old_journal_file [%s].", j.c_str(),
           cur->journal.c_str(), old->journal.c_str());
    int r = switch_cache();
    if (r == 0) {
      cl_release_scope unlocked(hold);
      r = flush_internal();
      if (r != 0) return r;  // last_flush_ret holds it: the flush thread retries the generation
      continue;
    }
    if (r == EAGAIN) return 0;
    if (r != EBUSY) {
      ZO_LOG(-1, kFlushFn, "INDEX_IFACE: Unknown error [%d] returned by switch_cache.", r);
      return r;
    }
    if (flush_held_by_hook && hook_file_present(no_flush_hook_file)) {
      ZO_LOG(-1, kFlushFn, "INDEX_IFACE: Warning: not waiting for the pending journal [%s]: deliveries are held by "
             "hook file [%s].", old->journal.c_str(), no_flush_hook_file.c_str());
      return EAGAIN;
    }
    if (failed_attempt > attempts_before) {
      ZO_LOG(-1, kFlushFn, "INDEX_IFACE: Warning: the pending journal [%s] could not be delivered; the flush "
             "thread tries it again.", old->journal.c_str());
      return EIO;
    }
    // The flush thread sends the pending generation at its next wake-up; that is now. A pass of it
    // that found the hook file, now gone (it is there: answered above), needs a wake-up of its own:
    // a thread without a timer would otherwise wait for ever, and this flush with it.
    const uint64_t finished = attempts_finished;
    if (!woke_thread || flush_held_by_hook) flush_event->set();
    woke_thread = true;
    cl_release_scope unlocked(hold);
    wait_progress(kPollMs, [&] { return attempts_finished != finished || stopping; });
  }
}

int iiface_state::flush_internal() {
  const int r = deliver_old_generation();
  // A pass held back by the hook file made no attempt: a flush() waiting for one keeps its poll.
  if (!flush_held_by_hook) {
    ++attempts_finished;
    note_progress();
  }
  return r;
}

int iiface_state::deliver_old_generation() {
  if (hook_file_present(no_flush_hook_file)) {
    ZO_LOG(-1, kFlushInternalFn, "INDEX_IFACE: Info: not flushing as hook file [%s] detected.", no_flush_hook_file.c_str());
    flush_held_by_hook = true;
    return 0;
  }
  flush_held_by_hook = false;
  const uint64_t attempt = ++delivery_attempts;
  idx_iface_perf_timer timer("index_iface::flush_internal()", IDX_PERF_FLUSH);
  last_refusal.clear();
  CZoError err = write_collect_file();
  if (!err.IsError()) {
    IIFACE_FLUSH_HOOK("flush_internal.collect_file_written");
    err = submit_collect_file(&last_refusal);
  }
  const int r = FXErrorUtil::GetErrNo(err);
  bool set_aside = false;
  if (r == 0) retire_old_generation();
  else if (!last_refusal.empty() && ++content_refusals >= set_aside_after) set_aside = set_aside_old_generation();
  // Written but not accepted: the next attempt writes it afresh from the same old cache.
  if (r != 0 && !set_aside) delete_ignoring_result(collect_file_path);
  note_flush_result(r, set_aside);
  if (r != 0) failed_attempt = attempt;
  if (set_aside) set_aside_attempt = attempt;
  return r;
}

int iiface_state::deliver_replayed() {
  for (;;) {
    int r = flush();
    if (r == 0 || last_refusal.empty()) return r;
    // The index server refuses such a generation again at once: it is offered until it is set aside,
    // so that a start never fails on it. A transport failure on the way, or a set-aside folder that
    // cannot be written, still fails the start.
    for (uint32_t k = 0; k < set_aside_after && !last_refusal.empty() && !old->journal.empty(); ++k)
      r = flush_internal();
    if (!old->journal.empty()) return r;
  }
}

CZoError iiface_state::submit_collect_file(std::string* refusal) {
  ZO_LOG(2, kFlushInternalFn, "INDEX_IFACE: sending the collect file [%s].", old->journal.c_str());
  const std::vector<std::string> files{collect_file_path};
  App::ProcessingStatus status = App::ProcessingStatus_UNKNOWN;
  CZoError err = collect_handler->SubmitNewTransaction(status, kIndexJobType, files, false);
  if (err.IsError()) {
    ZO_LOG(-1, kFlushInternalFn, "INDEX_IFACE: Error: SubmitNewTransaction failed, status=[%d], error=%s",
           static_cast<int>(status), err.AsString().c_str());
    if (!FXErrorUtil::IsRKResult(err, kTransactionOpen)) return err;
    // A transaction left open, typically by a run that ended between submitting and the end of its
    // wait, would fail every submission; once it is closed the collect file is offered once more.
    cleanup_prev_transaction();
    err = collect_handler->SubmitNewTransaction(status, kIndexJobType, files, false);
    if (err.IsError()) {
      ZO_LOG(-1, kFlushInternalFn, "INDEX_IFACE: Error: SubmitNewTransaction failed, status=[%d], error=%s",
             static_cast<int>(status), err.AsString().c_str());
      return err;
    }
  }
  ZO_LOG(6, kFlushInternalFn, "INDEX_IFACE: after SubmitNewTransaction, status is [%d].", static_cast<int>(status));
  err = collect_handler->WaitForTransaction(status, true, nullptr, nullptr, kWaitPollMs, kIndexJobType);
  if (err.IsError()) {
    ZO_LOG(-1, kFlushInternalFn, "INDEX_IFACE: Error: WaitForTransaction failed with the error [%s].", err.AsString().c_str());
    return err;
  }
  if (static_cast<int>(status) != kCompleted) {
    // The index server has read the generation and will not take it: a verdict on its content.
    *refusal = collect_handler->LastFailureReason();
    if (refusal->empty()) *refusal = "status " + std::to_string(static_cast<int>(status));
    ZO_LOG(-1, kFlushInternalFn, "INDEX_IFACE: Error: WaitForTransaction returned a failure status [%d]: [%s].",
           static_cast<int>(status), refusal->c_str());
    return FXErrorUtil::ErrorErrNo(HERE(kSubmitFn), EAGAIN, "status != App::ProcessingStatus_COMPLETED");
  }
  ZO_LOG(6, kFlushInternalFn, "INDEX_IFACE: after WaitForTransaction, status is [%d].", static_cast<int>(status));
  return CZoError::Success();
}

// The index server has the old generation: keep the copies, then empty its caches and delete its
// journal.
void iiface_state::retire_old_generation() {
  ZO_LOG(2, kFlushInternalFn, "INDEX_IFACE: successfully sent the collect file [%s].", old->journal.c_str());
  save_collect_file();
  delete_ignoring_result(collect_file_path);
  drop_old_generation();
  ++stats.flush_successes;
}

bool iiface_state::set_aside_old_generation() {
  std::string kept;
  CZoError err = set_aside::keep(set_aside_dir, old->journal, collect_file_path, static_cast<int>(content_refusals),
                                 last_refusal, &kept);
  if (err.IsError()) {
    ZO_LOG(-1, kFlushInternalFn, "INDEX_IFACE: Error: journal [%s] refused [%u] times for its content could not be set "
           "aside in [%s] [%s]; it is offered again.", old->journal.c_str(), content_refusals,
           set_aside_dir.c_str(), err.AsString().c_str());
    return false;
  }
  ZO_LOG(-1, kFlushInternalFn, "INDEX_IFACE: Error: the index server refused journal [%s] [%u] times in a row [%s]; "
         "set aside in [%s], recording and delivering go on.", old->journal.c_str(), content_refusals,
         last_refusal.c_str(), kept.c_str());
  drop_old_generation();  // a journal that was copied rather than renamed is retired here
  const uint64_t count = ++stats.generations_set_aside;
  std::lock_guard<std::mutex> hold(status_mutex);
  set_aside_note = "; " + std::to_string(count) + (count == 1 ? " generation" : " generations") +
                   " set aside, the last in " + kept;
  return true;
}

// Empties the old generation's caches and retires its journal under the write lock, so that a find
// never sees the old caches half emptied.
void iiface_state::drop_old_generation() {
  cl_write_hold hold(cl_lock);
  delete_cached_items(&old->items);
  delete_cached_items(&old->parents);
  generic_cache_remove_all(old->renames);
  old->paths.clear();
  if (!journal_name::retire(old->journal, journal.durable())) retired_journal_left = old->journal;
  old->journal.clear();
  flush_fail_count = 0;
  last_flush_ret = 0;
  content_refusals = 0;
  settle_refusal();
}

void iiface_state::settle_refusal() {
  if (!retired_journal_left.empty() && journal_name::retire(retired_journal_left, journal.durable()))
    retired_journal_left.clear();
  const bool torn = !journal.settle();
  reject_changes = torn || journal.sync_failed() || !retired_journal_left.empty() ||
                   static_cast<int32_t>(flush_fail_count.load()) > 5;
}

void iiface_state::note_flush_result(int result, bool set_aside) {
  std::string text = "operational";
  if (set_aside) {
    ++stats.flush_fails;  // a failed delivery, but nothing is left to send again
  } else if (result != 0) {
    uint32_t failures;
    {
      cl_write_hold hold(cl_lock);
      failures = ++flush_fail_count;
      last_flush_ret = result;
    }
    ++stats.flush_fails;
    text = "failed " + std::to_string(failures) + " times";
  }
  std::lock_guard<std::mutex> hold(status_mutex);
  flush_status_msg = text + set_aside_note;
}

CZoError iiface_state::write_collect_file() {
  CZoFile file;
  CZoError err = file.Open(collect_file_path.c_str(), kCollectFlags, kCollectMode);
  if (err.IsError()) {
    ZO_LOG(-1, kWriteCollectFn, "INDEX_IFACE: Error: open file [%s], flag [%d], mode [%d] failed with the error [%s].",
           collect_file_path.c_str(), kCollectFlags, kCollectMode, err.AsString().c_str());
    return err.Push(HERE(kWriteCollectFn));
  }
  const char* failed_group = nullptr;
  try {
    collect_writer out(file, sync_folder);
    err = write_file_updates(out);
    if (err.IsError()) {
      failed_group = "Error: Failed to write UPD entries to collect file [%s]";
    } else if ((err = write_file_non_updates(out)).IsError()) {
      failed_group = "Error: Failed to write ADD and other entries to collect file [%s]";
    } else if ((err = write_extents(out)).IsError()) {
      failed_group = "Error: Failed to write extents to collect file [%s]";
    }
  } catch (const std::bad_alloc&) {
    // The delivery fails as a failed write does, and is made again from the same generation.
    err = FXErrorUtil::ErrorErrNo(HERE(kWriteCollectFn), ENOMEM, "out of memory");
    failed_group = "Error: Failed to build the lines of collect file [%s]";
  }
  if (failed_group != nullptr) {
    err.Push(HERE(kWriteCollectFn), failed_group, collect_file_path.c_str());
    ZO_LOG(-1, kWriteCollectFn, "%s: %s", err.AsString(EErrorOutputFormat(2)).c_str(), err.AsString().c_str());
  }
  (void)file.Close();  // the file is deleted on failure and read whole by the submission otherwise
  if (failed_group == nullptr) return CZoError::Success();
  delete_ignoring_result(collect_file_path);
  return err.Push(HERE(kWriteCollectFn));
}

// The three groups of a collect file: updates first, then every other change, then extents.
CZoError iiface_state::write_file_updates(collect_writer& out) {
  CZoError err = out.write_group(&old->items, [](const index_iface_props& p) {
    return p.is_extent != 1 && p.idx_ops == index_iface_props::IDX_OP_UPD;
  });
  return err.IsError() ? err.Push(HERE(kUpdatesFn)) : err;
}

CZoError iiface_state::write_file_non_updates(collect_writer& out) {
  CZoError err = out.write_group(&old->items, [](const index_iface_props& p) {
    return p.is_extent != 1 && p.idx_ops != index_iface_props::IDX_OP_UPD;
  });
  return err.IsError() ? err.Push(HERE(kNonUpdatesFn)) : err;
}

CZoError iiface_state::write_extents(collect_writer& out) {
  CZoError err = out.write_group(&old->items, [](const index_iface_props& p) { return p.is_extent == 1; });
  return err.IsError() ? err.Push(HERE(kExtentsFn)) : err;
}

void iiface_state::save_collect_file() {
  if (journal_save_dir.empty()) return;
  std::string base = journal_save_dir + "/" + share_name;
  if (!share_suffix.empty()) base += "-" + share_suffix;
  const std::string leaf = old->journal.substr(old->journal.rfind('/') + 1);
  save_copy(base + "/journal", old->journal, leaf);
  save_copy(base + "/sent_to_index", collect_file_path, leaf);
  // The copies are for diagnosis; a share that runs for years must not fill its disk with them.
  prune_saved_journals(base + "/journal", journal_save_count);
  prune_saved_journals(base + "/sent_to_index", journal_save_count);
}

void iiface_state::cleanup_prev_transaction() {
  std::string trans_id;
  App::ProcessingStatus status = App::ProcessingStatus_UNKNOWN;
  CZoError err = collect_handler->QueryLastTransaction(trans_id, status, nullptr);
  if (err.IsError()) {
    ZO_LOG(-1, kCleanupTransFn, "INDEX_IFACE: Error: could not get the last transaction id, err [%s].", err.AsString().c_str());
    return;
  }
  ZO_LOG(2, kCleanupTransFn, "INDEX_IFACE: closing trans_id [%s], status [%d].", trans_id.c_str(), static_cast<int>(status));
  err = collect_handler->CloseTransaction(trans_id);
  if (err.IsError()) {
    ZO_LOG(-1, kCleanupTransFn, "INDEX_IFACE: Error: could not close the transaction [%s], err [%s].", trans_id.c_str(),
           err.AsString().c_str());
  }
}
