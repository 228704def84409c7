// Recording a rename or move.
//
// Under one hold of cl_lock for writing: first everything the rename allocates is made (the record it
// leaves, its rename-cache entry, its line), so that memory that runs out changes nothing; then the
// caches (the record, the destination and, for a move, the source directory), the remembered move, the
// journal line and the rename cache, in that order. A failure takes back exactly what this call made,
// and the merge into a pending record, made aside, is then dropped. The synchronous flush and the
// throttle sleep come after the lock is released.
#include <cerrno>
#include <memory>
#include <new>

#include "cl_guard.h"
#include "entry_line.h"
#include "iiface_state.h"
#include "index_iface_rename.h"
#include "log_writer.h"

namespace {

int check_rename_record(const index_iface_props& p, const std::string& old_path, const char* fn) {
  if (p.object_guid.empty() || p.parent_guid.empty()) {
    ZO_LOG(-1, fn, "INDEX_IFACE: Error: either object_guid [%s] or parent_guid [%s] is an empty string.",
           p.object_guid.c_str(), p.parent_guid.c_str());
    return EINVAL;
  }
  if (p.vtime == -1) {
    ZO_LOG(-1, fn, "INDEX_IFACE: Error: vtime [%lld] is not set.", static_cast<long long>(p.vtime));
    return EINVAL;
  }
  if (p.dtime != -1) {
    ZO_LOG(-1, fn, "INDEX_IFACE: Error: dtime [%lld] cannot be specified except when deleting.",
           static_cast<long long>(p.dtime));
    return EINVAL;
  }
  if (int r = check_line_safe(p, fn)) return r;
  index_iface_props was;  // the old path travels in the journal line too
  was.path = old_path;
  return check_line_safe(was, fn);
}

// The stored record of a rename whose version is not pending. Throws std::bad_alloc.
std::unique_ptr<index_iface_props> new_rename_record(const index_iface_props& props) {
  auto rec = std::make_unique<index_iface_props>(props);
  if (rec->vtime_sec == -1) rec->vtime_sec = rec->vtime / 1000000000LL;
  rec->idx_ops = index_iface_props::IDX_OP_REN;
  return rec;
}

}  // namespace

// One rename with everything it allocates made: constructing it throws std::bad_alloc when memory
// runs out, before anything has changed.
struct rename_change {
  rename_change(const index_iface_props& p, const std::string& dir, const std::string& from,
                iiface_state::index_iface_item* pending_entry, const std::string& sync_folder)
      : props(p),
        source_dir_guid(dir),
        old_path(from),
        pending(pending_entry),
        // A pending record takes the new path and parent but keeps its kind: a pending add stays an add.
        record(pending ? merged_record(*pending->props, p) : new_rename_record(p)),
        entry(p, from),
        line(index_iface_props::IDX_OP_REN, *record, true, sync_folder, &old_path) {}

  const index_iface_props& props;
  const std::string& source_dir_guid;
  const std::string& old_path;
  iiface_state::index_iface_item* pending;     // the pending record of the version, or null
  std::unique_ptr<index_iface_props> record;  // the new record, or the pending one with the rename merged in
  rename_cache_entry entry;
  thread_line line;
};

int iiface_state::rename_item(const index_iface_props& props, const std::string& source_dir_guid,
                             const std::string& old_path, bool flush_now, const char* fn) {
  if (int r = check_accepting_changes(fn)) return r;
  int delay = 0;
  int r;
  try {
    r = check_rename_record(props, old_path, fn);
    if (r == 0) r = record_rename(props, source_dir_guid, old_path, flush_now, fn, delay);
  } catch (const std::bad_alloc&) {
    r = out_of_memory(fn);
  }
  if (r == 0 && journal.durable()) r = await_durable(fn);
  if (r != 0) return r;
  if (flush_now) {
    // The rename is recorded and durable; a failed delivery is retried like any other.
    if (int f = flush()) ZO_LOG(-1, fn, "INDEX_IFACE: Warning: flush failed with the error [%d].", f);
  }
  throttle_caller(delay, fn);
  return 0;
}

int iiface_state::record_rename(const index_iface_props& props, const std::string& source_dir_guid,
                               const std::string& old_path, bool flush_now, const char* fn, int& delay) {
  cl_write_hold hold(cl_lock);
  ++change_seq;
  index_iface_item* pending =
      find_item_with_key_and_version(&cur->items, props.object_guid.c_str(), -1, props.version_guid.c_str());
  rename_change change(props, source_dir_guid, old_path, pending, sync_folder);
  const int r = apply_rename(change, fn);
  // The merge goes in only with the rename: a refused rename must not reach the index server with
  // the pending record.
  if (pending && r == 0) {
    replace_record(*pending, std::move(*change.record));
    pending->path_seq = change_seq;
  }
  if (r != 0) return r;
  const index_iface_props* target = pending ? pending->props : change.record.release();  // a new one is the cache's
  ZO_LOG(7, fn,
         "INDEX_IFACE: idx_ops [%d], path [%s], version_guid [%s], object_guid [%s], parent_guid [%s], mtime [%ld], "
         "vtime [%lld], vtime_sec [%ld].",
         static_cast<int>(index_iface_props::IDX_OP_UPD), target->path.c_str(), target->version_guid.c_str(),
         target->object_guid.c_str(), target->parent_guid.c_str(), static_cast<long>(target->mtime),
         static_cast<long long>(target->vtime), static_cast<long>(target->vtime_sec));
  note_recorded(stats.renames, !flush_now, delay);  // a rename flushed at once needs no wake-up
  return 0;
}

int iiface_state::apply_rename(rename_change& c, const char* fn) {
  index_iface_props* fresh = c.pending ? nullptr : c.record.get();  // stays c.record's until the end
  const index_iface_props& target = *c.record;
  bool fresh_inserted = false, dest_inserted = false, source_inserted = false, move_noted = false, journalled = false;
  auto fail = [&](int code) {
    if (journalled) take_back_line(c.line);
    if (move_noted) cur->paths.drop_last(change_seq);
    if (source_inserted) rm_item_from_cache(&cur->parents, c.source_dir_guid.c_str(), nullptr);
    if (dest_inserted) rm_item_from_cache(&cur->parents, fresh->parent_guid.c_str(), nullptr);
    if (fresh_inserted) rm_item_from_cache(&cur->items, fresh->object_guid.c_str(), fresh);
    return code;
  };
  if (fresh) {
    ZO_LOG(7, fn, "INDEX_IFACE: inserting object_guid [%s] into cur_cache [%p].", fresh->object_guid.c_str(),
           static_cast<void*>(&cur->items));
    if (int r = insert_to_cache(&cur->items, fresh->object_guid.c_str(), fresh)) return fail(r);
    fresh_inserted = true;
    cur->items.last->path_seq = change_seq;
    ZO_LOG(7, fn, "INDEX_IFACE: inserting dest dir [%s] into cur_par_cache [%p].", fresh->parent_guid.c_str(),
           static_cast<void*>(&cur->parents));
    if (int r = insert_to_cache(&cur->parents, fresh->parent_guid.c_str(), nullptr)) return fail(r);
    dest_inserted = true;
  }
  if (c.source_dir_guid != target.parent_guid) {
    ZO_LOG(7, fn, "INDEX_IFACE: inserting source dir [%s] into cur_par_cache [%p].", c.source_dir_guid.c_str(),
           static_cast<void*>(&cur->parents));
    if (int r = insert_to_cache(&cur->parents, c.source_dir_guid.c_str(), nullptr)) return fail(r);
    source_inserted = true;
  }
  // Remembered before the line is written, so that a failure leaves neither.
  if (!note_path_change(&cur->paths, c.props.object_guid, c.old_path, target.path, c.source_dir_guid,
                        target.parent_guid, c.props.ctime))
    return fail(out_of_memory(fn));
  move_noted = true;
  if (int r = journal_append(c.line)) return fail(r);
  journalled = true;
  if (int r = add_to_rename_cache(c.entry, c.old_path)) return fail(r);
  return 0;
}
