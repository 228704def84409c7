// Recording changes: add_item, update_item, delete_item, the flush trigger and the throttle.
//
// Each mutation validates without the lock, then under cl_lock for writing changes the current caches
// first and writes its journal line second, so a reader never sees a change whose journal write is
// pending, and a change whose write failed is taken out before anyone can see it. Whatever a change
// allocates is allocated before it changes anything, so memory that runs out records nothing. The
// throttle delay is computed under the lock and slept after it is released.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "cl_guard.h"
#include "entry_line.h"
#include "hot_path.h"
#include "iiface_state.h"
#include "log_writer.h"

namespace {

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
// allocates). Throws std::bad_alloc when memory runs out.
IIFACE_HOT std::unique_ptr<index_iface_props> new_record(const index_iface_props& props, index_iface_props::ops op,
                                              std::unique_ptr<index_iface_props> spare) {
  std::unique_ptr<index_iface_props> rec;
  if (spare) {
    *spare = props;
    rec = std::move(spare);
  } else {
    rec.reset(new index_iface_props(props));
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

void log_update(const index_iface_props& r, const char* fn) {
  ZO_LOG(7, fn,
         "INDEX_IFACE: idx_ops [%d], path [%s], version_guid [%s], object_guid [%s], parent_guid [%s], mtime [%ld], "
         "size[%lld], uid [%u], uid_valid [%d], gid [%u], gid_valid [%d], vtime [%lld], vtime_sec [%ld].",
         static_cast<int>(index_iface_props::IDX_OP_UPD), r.path.c_str(), r.version_guid.c_str(),
         r.object_guid.c_str(), r.parent_guid.c_str(), static_cast<long>(r.mtime), static_cast<long long>(r.size),
         r.uid, r.uid_valid ? 1 : 0, r.gid, r.gid_valid ? 1 : 0, static_cast<long long>(r.vtime),
         static_cast<long>(r.vtime_sec));
}

}  // namespace

int iiface_state::check_accepting_changes(const char* fn) {
  if (int r = check_usable(fn)) return r;
  if (!reject_changes) return 0;
  ZO_LOG(-1, fn,
         "INDEX_IFACE: Error: not able to flush previous collect files even after [%d] tries. Therefore, rejecting "
         "new changes until the flush issue is resolved.",
         static_cast<int>(flush_fail_count.load()));
  return EIO;
}

void iiface_state::undo_insertion(index_iface_props* rec, bool parent_inserted) {
  // Both entries are the newest under their keys, so other changes' entries for the same keys stay.
  if (parent_inserted) rm_item_from_cache(&cur->parents, rec->parent_guid.c_str(), nullptr);
  rm_item_from_cache(&cur->items, rec->object_guid.c_str(), rec);
  delete rec;
}

int iiface_state::insert_and_journal(index_iface_props* rec, const thread_line& line, bool with_parent,
                                    const char* fn) {
  ZO_LOG(7, fn, "INDEX_IFACE: inserting into cur_cache [%p].", static_cast<void*>(&cur->items));
  if (int r = insert_to_cache(&cur->items, rec->object_guid.c_str(), rec)) {
    delete rec;
    return r;
  }
  if (with_parent) {
    ZO_LOG(7, fn, "INDEX_IFACE: inserting into cur_par_cache [%p].", static_cast<void*>(&cur->parents));
    if (int r = insert_to_cache(&cur->parents, rec->parent_guid.c_str(), nullptr)) {
      undo_insertion(rec, false);
      return r;
    }
  }
  if (int r = journal_append(line)) {
    undo_insertion(rec, with_parent);
    return r;
  }
  cur->items.last->path_seq = change_seq;  // the entry just appended
  return 0;
}

int iiface_state::journal_append(const thread_line& line) {
  // Any failed append refuses changes until the refusal is settled, torn or cut back.
  const int r = journal.append(line.data(), line.size());
  if (r != 0) reject_changes = true;
  return r;
}

void iiface_state::take_back_line(const thread_line& line) {
  journal.take_back(line.size());
  if (journal.torn()) reject_changes = true;
}

int iiface_state::out_of_memory(const char* fn) {
  ZO_LOG(-1, fn, "INDEX_IFACE: Error: out of memory; the change is not recorded.");
  return ENOMEM;
}

void iiface_state::throttle_caller(int delay, const char* fn) {
  if (delay == 0) return;
  ZO_LOG(5, fn, "INDEX_IFACE: Info: delay value [%d].", delay);
  ZOSLEEP_InTeRnAl(static_cast<unsigned int>(delay), "index_iface.cpp", __LINE__);
  stats.delay_ms += static_cast<uint64_t>(delay);
}

// The road add, update and delete share once their arguments are checked. Memory that runs out
// while the change is checked or recorded answers ENOMEM: recording throws only before it has changed
// anything, and nothing is thrown to the caller. A recorded change's throttle delay is slept after
// the lock is released.
template <typename Record>
int iiface_state::commit_change(const char* fn, Record record) {
  int delay = 0;
  int r;
  try {
    r = record(delay);
  } catch (const std::bad_alloc&) {
    r = out_of_memory(fn);
  }
  if (r != 0) return r;
  if (journal.durable())
    if (int e = await_durable(fn)) return e;
  throttle_caller(delay, fn);
  return 0;
}

// After the lock is released, so that the callers of one moment share one sync. A failed sync
// leaves the change recorded (other changes have been appended after it, and its record is in the
// caches) but not known to be on disk: the caller is told, and changes are refused until the next
// journal starts clean.
int iiface_state::await_durable(const char* fn) {
  const int r = journal.wait_synced();
  if (r == 0) return 0;
  reject_changes = true;
  ZO_LOG(-1, fn, "INDEX_IFACE: Error: the change is in the journal but not known to be on disk [%d : %s].", r,
         strerror(r));
  return r;
}

void iiface_state::note_recorded(std::atomic<uint64_t>& counter, bool wake_thread, int& delay) {
  if (wake_thread) notify_thread_if();
  delay = calc_throttle_delay();
  ++counter;
}

int iiface_state::add_item(const index_iface_props& props, const char* fn) {
  if (int r = check_accepting_changes(fn)) return r;
  if (int r = check_object_and_parent(props, fn)) return r;
  if (int r = check_vtime(props, fn)) return r;
  if (props.dtime != -1) {
    ZO_LOG(-1, fn, "INDEX_IFACE: Error: dtime [%lld] cannot be specified except when deleting.",
           static_cast<long long>(props.dtime));
    return EINVAL;
  }
  return commit_change(fn,
                       [&](int& delay) { return record_whole(props, index_iface_props::IDX_OP_ADD, fn, delay); });
}

int iiface_state::update_item(const index_iface_props& props, const char* fn) {
  if (int r = check_accepting_changes(fn)) return r;
  if (props.object_guid.empty() || props.version_guid.empty()) {
    ZO_LOG(-1, fn, "INDEX_IFACE: Error: either object_guid [%s] or version_guid [%s] is an empty string.",
           props.object_guid.c_str(), props.version_guid.c_str());
    return EINVAL;
  }
  if (int r = check_vtime(props, fn)) return r;
  return commit_change(fn, [&](int& delay) { return record_update(props, fn, delay); });
}

int iiface_state::delete_item(const index_iface_props& props, const char* fn) {
  if (int r = check_accepting_changes(fn)) return r;
  if (int r = check_object_and_parent(props, fn)) return r;
  if (int r = check_vtime(props, fn)) return r;
  if (props.dtime == -1) {
    ZO_LOG(-1, fn, "INDEX_IFACE: Error: dtime [%lld] is not set.", static_cast<long long>(props.dtime));
    return EINVAL;
  }
  return commit_change(fn,
                       [&](int& delay) { return record_whole(props, index_iface_props::IDX_OP_DEL, fn, delay); });
}

// An add or a delete: a new record whose line depends on it alone, so both are made before the
// lock is taken.
IIFACE_HOT int iiface_state::record_whole(const index_iface_props& props, index_iface_props::ops op, const char* fn,
                              int& delay) {
  std::unique_ptr<index_iface_props> rec = new_record(props, op, take_spare_record());
  if (op == index_iface_props::IDX_OP_ADD && props.is_extent != 0) rec->dtime = 0;  // an added item is not deleted
  thread_line line(rec->idx_ops, *rec, true, sync_folder);
  // The line holds every text of the record, and one with a NUL is coded: only then is there one to find.
  if (line.coded())
    if (int r = check_line_safe(props, fn)) return r;

  cl_write_hold hold(cl_lock);
  ++change_seq;
  const index_iface_props& stored = *rec;
  if (int r = insert_and_journal(rec.release(), line, true, fn)) return r;
  log_add_or_delete(stored, fn);
  // A deleted item no longer stands for a renamed path; forgetting cannot fail.
  if (op == index_iface_props::IDX_OP_DEL) delete_from_rename_cache(props);
  note_recorded(op == index_iface_props::IDX_OP_ADD ? stats.adds : stats.deletes, true, delay);
  return 0;
}

int iiface_state::record_update(const index_iface_props& props, const char* fn, int& delay) {
  // Unlike a whole record, a merged one need not hold every text the update gives.
  if (int r = check_line_safe(props, fn)) return r;
  cl_write_hold hold(cl_lock);
  ++change_seq;
  // An update that gives a new path moves the item: remembered before its line is written, so that
  // what lay below the old path is found at the new one, and taken back if the update fails.
  std::string moved_from, from_dir;
  const update_place place = update_moves(props, moved_from, from_dir);
  const bool moves = place == update_place::moves;
  index_iface_item* pending =
      find_item_with_key_and_version(&cur->items, props.object_guid.c_str(), -1, props.version_guid.c_str());
  // What the update leaves (a new record, or the pending one with the update merged in, made aside)
  // and its line are made before anything changes.
  std::unique_ptr<index_iface_props> rec =
      pending ? merged_record(*pending->props, props)
              : new_record(props, index_iface_props::IDX_OP_UPD, take_spare_record());
  thread_line line(index_iface_props::IDX_OP_UPD, *rec, true, sync_folder, moves ? &moved_from : nullptr);
  if (moves && !note_path_change(&cur->paths, props.object_guid, moved_from, props.path, from_dir, props.parent_guid,
                                 props.ctime))
    return out_of_memory(fn);
  const index_iface_props* stored = pending ? pending->props : rec.get();
  int r = pending ? journal_append(line) : insert_and_journal(rec.release(), line, !props.parent_guid.empty(), fn);
  if (r != 0 && moves) cur->paths.drop_last(change_seq);
  // The merge goes in only with its journal line: a refused update must not reach the index server
  // with the pending record (nor be lost only at a restart, which replays the journal).
  if (pending && r == 0) {
    replace_record(*pending, std::move(*rec));
    if (!props.path.empty()) pending->path_seq = change_seq;
  }
  if (r != 0) return r;
  // Where the item was before is known only to the index server: a query of an earlier time asks it.
  if (place == update_place::unplaced)
    (pending ? pending : cur->items.last)->unplaced_time = path_change_time(props.ctime);
  log_update(*stored, fn);
  note_recorded(stats.updates, true, delay);
  return 0;
}

void iiface_state::notify_thread_if() {
  int n = cur->items.count;
  uint32_t c = flush_after_count;
  if (c != 0 && n >= static_cast<int32_t>(c)) {
    ZO_LOG(6, "void index_iface::notify_thread_if()",
           "INDEX_IFACE: notifying flush thread, num_items [%d], flush_after_count [%u].", n, c);
    flush_event->set();
  }
}

int iiface_state::calc_throttle_delay() {
  int32_t n = cur->items.count;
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
