// Recording changes: add_item, update_item, delete_item, the flush trigger and the throttle.
//
// Each mutation validates without the lock, then under cl_lock for writing changes the current caches
// first and writes its journal line second, so a reader never sees a change whose journal write is
// pending, and a change whose write failed (a new record, or a merge into a pending one) is taken
// out before anyone can see it. The throttle delay is computed under the lock and slept after it is
// released.
#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "entry_line.h"
#include "index_iface.h"
#include "log_writer.h"
#include "rk_sync.h"

namespace {

const char kAddFn[] = "int index_iface::add_item(const index_iface_props&)";
const char kUpdFn[] = "int index_iface::update_item(const index_iface_props&)";
const char kDelFn[] = "int index_iface::delete_item(const index_iface_props&)";

int check_vtime(const index_iface_props& p, const char* fn) {
  if (p.vtime != -1) return 0;
  ZO_LOG(-1, fn, "INDEX_IFACE: Error: vtime [%lld] is not set.", static_cast<long long>(p.vtime));
  return EINVAL;
}

int check_object_and_parent(const index_iface_props& p, const char* fn) {
  if (!p.object_guid.empty() && !p.parent_guid.empty()) return 0;
  ZO_LOG(-1, fn, "INDEX_IFACE: Error: either object_guid [%s] or parent_guid [%s] is an empty string.",
         p.object_guid.c_str(), p.parent_guid.c_str());
  return EINVAL;
}

// A heap copy of props as it is stored: its kind set and vtime_sec derived when not given. spare, when
// given, is a retired record that takes the copy (its strings keep their room, so the copy seldom
// allocates). Null (after the message) when memory runs out.
index_iface_props* new_record(const index_iface_props& props, index_iface_props::ops op, const char* fn,
                              std::unique_ptr<index_iface_props> spare) {
  index_iface_props* rec = nullptr;
  try {
    if (spare) {
      *spare = props;
      rec = spare.release();
    } else {
      rec = new index_iface_props(props);
    }
  } catch (const std::bad_alloc&) {
    ZO_LOG(-1, fn, "INDEX_IFACE: Error: could not instantiate index_iface_props.");
    return nullptr;
  }
  if (rec->vtime_sec == -1) rec->vtime_sec = rec->vtime / 1000000000LL;
  rec->idx_ops = op;
  return rec;
}

void log_add_or_delete(const index_iface_props& r, const char* fn) {
  if (r.idx_ops == index_iface_props::IDX_OP_DEL)
    ZO_LOG(7, fn,
           "INDEX_IFACE: idx_ops [%d], path [%s], version_guid [%s], object_guid [%s], parent_guid [%s], mtime [%ld], "
           "vtime [%lld], vtime_sec [%ld], dtime [%lld].",
           static_cast<int>(r.idx_ops), r.path.c_str(), r.version_guid.c_str(), r.object_guid.c_str(),
           r.parent_guid.c_str(), static_cast<long>(r.mtime), static_cast<long long>(r.vtime),
           static_cast<long>(r.vtime_sec), static_cast<long long>(r.dtime));
  else
    ZO_LOG(7, fn,
           "INDEX_IFACE: idx_ops [%d], path [%s], version_guid [%s], object_guid [%s], parent_guid [%s], mtime [%ld], "
           "vtime [%lld], vtime_sec [%ld].",
           static_cast<int>(r.idx_ops), r.path.c_str(), r.version_guid.c_str(), r.object_guid.c_str(),
           r.parent_guid.c_str(), static_cast<long>(r.mtime), static_cast<long long>(r.vtime),
           static_cast<long>(r.vtime_sec));
}

void log_update(const index_iface_props& r) {
  ZO_LOG(7, kUpdFn,
         "INDEX_IFACE: idx_ops [%d], path [%s], version_guid [%s], object_guid [%s], parent_guid [%s], mtime [%ld], "
         "size[%lld], uid [%u], uid_valid [%d], gid [%u], gid_valid [%d], vtime [%lld], vtime_sec [%ld].",
         static_cast<int>(index_iface_props::IDX_OP_UPD), r.path.c_str(), r.version_guid.c_str(),
         r.object_guid.c_str(), r.parent_guid.c_str(), static_cast<long>(r.mtime), static_cast<long long>(r.size),
         r.uid, r.uid_valid ? 1 : 0, r.gid, r.gid_valid ? 1 : 0, static_cast<long long>(r.vtime),
         static_cast<long>(r.vtime_sec));
}

// The errno a failed journal write carries; never 0, so a failure is never reported as success.
int journal_error(const CZoError& err) {
  int e = FXErrorUtil::GetErrNo(err);
  return e != 0 ? e : EIO;
}

}  // namespace

int index_iface::check_accepting_changes(const char* fn) {
  if (int r = check_usable(fn)) return r;
  if (!reject_changes) return 0;
  ZO_LOG(-1, fn,
         "INDEX_IFACE: Error: not able to flush previous collect files even after [%d] tries. Therefore, rejecting "
         "new changes until the flush issue is resolved.",
         static_cast<int>(flush_fail_count.load()));
  return EIO;
}

void index_iface::undo_insertion(index_iface_props* rec, bool parent_inserted) {
  // Both entries are the newest under their keys, so other changes' entries for the same keys stay.
  if (parent_inserted) rm_item_from_cache(cur_par_cache, rec->parent_guid.c_str(), nullptr);
  rm_item_from_cache(cur_cache, rec->object_guid.c_str(), rec);
  delete rec;
}

int index_iface::insert_and_journal(index_iface_props* rec, const thread_line& line, bool with_parent,
                                    const char* fn) {
  ZO_LOG(7, fn, "INDEX_IFACE: inserting into cur_cache [%p].", static_cast<void*>(cur_cache));
  if (int r = insert_to_cache(cur_cache, rec->object_guid.c_str(), rec)) {
    delete rec;
    return r;
  }
  if (with_parent) {
    ZO_LOG(7, fn, "INDEX_IFACE: inserting into cur_par_cache [%p].", static_cast<void*>(cur_par_cache));
    if (int r = insert_to_cache(cur_par_cache, rec->parent_guid.c_str(), nullptr)) {
      undo_insertion(rec, false);
      return r;
    }
  }
  CZoError err = write_line(journal_file, line, true);
  if (err.IsError()) {
    undo_insertion(rec, with_parent);
    return journal_error(err);
  }
  cur_cache->last->path_seq = change_seq;  // the entry just appended
  return 0;
}

void index_iface::throttle_caller(int delay, const char* fn) {
  if (delay == 0) return;
  ZO_LOG(5, fn, "INDEX_IFACE: Info: delay value [%d].", delay);
  ZOSLEEP_InTeRnAl(static_cast<unsigned int>(delay), "index_iface.cpp", __LINE__);
  stats.delay_ms += static_cast<uint64_t>(delay);
}

int index_iface::add_item(const index_iface_props& props) {
  if (int r = check_accepting_changes(kAddFn)) return r;
  if (int r = check_object_and_parent(props, kAddFn)) return r;
  if (int r = check_vtime(props, kAddFn)) return r;
  if (props.dtime != -1) {
    ZO_LOG(-1, kAddFn, "INDEX_IFACE: Error: dtime [%lld] cannot be specified except when deleting.",
           static_cast<long long>(props.dtime));
    return EINVAL;
  }
  if (int r = check_line_safe(props, kAddFn)) return r;
  index_iface_props* rec = new_record(props, index_iface_props::IDX_OP_ADD, kAddFn, take_spare_record());
  if (rec == nullptr) return ENOMEM;
  if (props.is_extent != 0) rec->dtime = 0;  // an added item is not deleted
  // The line depends on the record alone, so it is built before the lock is taken.
  thread_line line(rec->idx_ops, *rec, true, sync_folder);

  cl_lock->rwlock();
  ++change_seq;
  int r = insert_and_journal(rec, line, true, kAddFn);
  int delay = 0;
  if (r == 0) {
    log_add_or_delete(*rec, kAddFn);
    notify_thread_if();
    delay = calc_throttle_delay();
    ++stats.adds;
  }
  cl_lock->unlock();
  if (r == 0) throttle_caller(delay, kAddFn);
  return r;
}

int index_iface::update_item(const index_iface_props& props) {
  if (int r = check_accepting_changes(kUpdFn)) return r;
  if (props.object_guid.empty() || props.version_guid.empty()) {
    ZO_LOG(-1, kUpdFn, "INDEX_IFACE: Error: either object_guid [%s] or version_guid [%s] is an empty string.",
           props.object_guid.c_str(), props.version_guid.c_str());
    return EINVAL;
  }
  if (int r = check_vtime(props, kUpdFn)) return r;
  if (int r = check_line_safe(props, kUpdFn)) return r;

  cl_lock->rwlock();
  ++change_seq;
  // An update that gives a new path moves the item: remembered before its line is written, so that
  // what lay below the old path is found at the new one, and taken back if the update fails.
  std::string moved_from;
  int r = note_update_move(props, moved_from);
  const std::string* old_path = moved_from.empty() ? nullptr : &moved_from;
  index_iface_item* pending =
      find_item_with_key_and_version(cur_cache, props.object_guid.c_str(), -1, props.version_guid.c_str());
  index_iface_props* target = nullptr;
  if (r == 0 && pending) {
    // A merge whose journal write fails is taken back: the caller is told the update failed, so it
    // must not reach the index server with the pending record (nor be lost only at a restart, which
    // replays the journal).
    target = pending->props;
    const std::unique_ptr<index_iface_props> unmerged = copy_for_undo(*target);
    const uint64_t unmerged_seq = pending->path_seq;
    if (unmerged == nullptr) {
      r = ENOMEM;
    } else {
      copy_valid_props(props, *target);
      if (!props.path.empty()) pending->path_seq = change_seq;
      CZoError err = write_entry(journal_file, index_iface_props::IDX_OP_UPD, target, true, old_path);
      if (err.IsError()) {
        std::swap(*target, *unmerged);
        pending->path_seq = unmerged_seq;
        r = journal_error(err);
      }
    }
  } else if (r == 0) {
    target = new_record(props, index_iface_props::IDX_OP_UPD, kUpdFn, take_spare_record());
    if (target == nullptr) {
      r = ENOMEM;
    } else {
      thread_line line(index_iface_props::IDX_OP_UPD, *target, true, sync_folder, old_path);
      r = insert_and_journal(target, line, !props.parent_guid.empty(), kUpdFn);
    }
  }
  if (r != 0 && old_path) cur_paths->drop_last(change_seq);
  int delay = 0;
  if (r == 0) {
    log_update(*target);
    notify_thread_if();
    delay = calc_throttle_delay();
    ++stats.updates;
  }
  cl_lock->unlock();
  if (r == 0) throttle_caller(delay, kUpdFn);
  return r;
}

int index_iface::delete_item(const index_iface_props& props) {
  if (int r = check_accepting_changes(kDelFn)) return r;
  if (int r = check_object_and_parent(props, kDelFn)) return r;
  if (int r = check_vtime(props, kDelFn)) return r;
  if (props.dtime == -1) {
    ZO_LOG(-1, kDelFn, "INDEX_IFACE: Error: dtime [%lld] is not set.", static_cast<long long>(props.dtime));
    return EINVAL;
  }
  if (int r = check_line_safe(props, kDelFn)) return r;
  index_iface_props* rec = new_record(props, index_iface_props::IDX_OP_DEL, kDelFn, take_spare_record());
  if (rec == nullptr) return ENOMEM;
  thread_line line(rec->idx_ops, *rec, true, sync_folder);

  cl_lock->rwlock();
  ++change_seq;
  int r = insert_and_journal(rec, line, true, kDelFn);
  int delay = 0;
  if (r == 0) {
    log_add_or_delete(*rec, kDelFn);
    delete_from_rename_cache(props);  // a deleted item no longer stands for a renamed path
    notify_thread_if();
    delay = calc_throttle_delay();
  }
  cl_lock->unlock();
  if (r != 0) return r;
  ++stats.deletes;
  throttle_caller(delay, kDelFn);
  return 0;
}

void index_iface::notify_thread_if() {
  int n = cur_cache->count;
  uint32_t c = flush_after_count;
  if (c != 0 && n >= static_cast<int32_t>(c)) {
    ZO_LOG(6, "void index_iface::notify_thread_if()",
           "INDEX_IFACE: notifying flush thread, num_items [%d], flush_after_count [%u].", n, c);
    flush_event->set();
  }
}

int index_iface::calc_throttle_delay() {
  int32_t n = cur_cache->count;
  uint32_t c = flush_after_count;
  // n - c in signed 32-bit arithmetic (wrapping as the hardware does).
  int32_t excess = static_cast<int32_t>(static_cast<uint32_t>(n) - c);
  if (c == 0) return excess >= 0 ? excess : 0;
  if (excess <= 0) return 0;
  // Single precision at every step, so the figures are the same on every build.
  volatile float ratio = static_cast<float>(n) / static_cast<float>(c);
  volatile float delay = ratio * static_cast<float>(excess);
  return static_cast<int>(delay);
}
