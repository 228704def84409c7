// Recording a rename or move.
//
// Under one hold of cl_lock for writing: the caches first (the record, the destination and, for a
// move, the source directory), the journal line second, the rename cache third. A failure takes out
// exactly the entries this call made and gives a pending record it merged into its fields back. The
// synchronous flush and the throttle sleep come after the lock is released.
#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "entry_line.h"
#include "index_iface.h"
#include "log_writer.h"
#include "rk_sync.h"

namespace {

const char kRenFn[] =
    "int index_iface::rename_item(const index_iface_props&, const std::string&, const std::string&, bool)";

int check_rename_record(const index_iface_props& p, const std::string& old_path) {
  if (p.object_guid.empty() || p.parent_guid.empty()) {
    ZO_LOG(-1, kRenFn, "INDEX_IFACE: Error: either object_guid [%s] or parent_guid [%s] is an empty string.",
           p.object_guid.c_str(), p.parent_guid.c_str());
    return EINVAL;
  }
  if (p.vtime == -1) {
    ZO_LOG(-1, kRenFn, "INDEX_IFACE: Error: vtime [%lld] is not set.", static_cast<long long>(p.vtime));
    return EINVAL;
  }
  if (p.dtime != -1) {
    ZO_LOG(-1, kRenFn, "INDEX_IFACE: Error: dtime [%lld] cannot be specified except when deleting.",
           static_cast<long long>(p.dtime));
    return EINVAL;
  }
  if (int r = check_line_safe(p, kRenFn)) return r;
  index_iface_props was;  // the old path travels in the journal line too
  was.path = old_path;
  return check_line_safe(was, kRenFn);
}

// The stored record of a rename whose version is not pending. Null (after the message) without memory.
index_iface_props* new_rename_record(const index_iface_props& props) {
  index_iface_props* rec = new (std::nothrow) index_iface_props;
  if (rec == nullptr) {
    ZO_LOG(-1, kRenFn, "INDEX_IFACE: Error: could not allocate memory for index_iface_props.");
    return nullptr;
  }
  *rec = props;
  if (rec->vtime_sec == -1) rec->vtime_sec = rec->vtime / 1000000000LL;
  rec->idx_ops = index_iface_props::IDX_OP_REN;
  return rec;
}

// The errno of a failed journal write; never 0, so a failure is never reported as success.
int journal_error(const CZoError& err) {
  int e = FXErrorUtil::GetErrNo(err);
  return e != 0 ? e : EIO;
}

}  // namespace

int index_iface::rename_item(const index_iface_props& props, const std::string& source_dir_guid,
                             const std::string& old_path, bool flush_now) {
  if (int r = check_accepting_changes(kRenFn)) return r;
  if (int r = check_rename_record(props, old_path)) return r;

  cl_lock->rwlock();
  ++change_seq;
  index_iface_props* fresh = nullptr;  // the record this call stores when the version is not pending
  index_iface_item* pending =
      find_item_with_key_and_version(cur_cache, props.object_guid.c_str(), -1, props.version_guid.c_str());
  // A pending record as it was before this call merged into it: a refused rename must not reach the
  // index server with it.
  std::unique_ptr<index_iface_props> unmerged;
  uint64_t unmerged_seq = 0;
  bool dest_inserted = false;
  bool source_inserted = false;
  bool moved_noted = false;
  auto fail = [&](int code) {
    if (moved_noted) cur_paths->drop_last(change_seq);
    if (source_inserted) rm_item_from_cache(cur_par_cache, source_dir_guid.c_str(), nullptr);
    if (fresh != nullptr) undo_insertion(fresh, dest_inserted);
    if (unmerged) {
      std::swap(*pending->props, *unmerged);
      pending->path_seq = unmerged_seq;
    }
    cl_lock->unlock();
    return code;
  };

  index_iface_props* target;
  if (pending != nullptr) {
    // A pending record takes the new path and parent but keeps its kind: a pending add stays an add.
    target = pending->props;
    std::unique_ptr<index_iface_props> before = copy_for_undo(*target);
    if (before == nullptr) return fail(ENOMEM);
    unmerged = std::move(before);
    unmerged_seq = pending->path_seq;
    copy_valid_props(props, *target);
    pending->path_seq = change_seq;
  } else {
    target = fresh = new_rename_record(props);
    if (fresh == nullptr) {
      cl_lock->unlock();
      return ENOMEM;
    }
    ZO_LOG(7, kRenFn, "INDEX_IFACE: inserting object_guid [%s] into cur_cache [%p].", fresh->object_guid.c_str(),
           static_cast<void*>(cur_cache));
    if (int r = insert_to_cache(cur_cache, fresh->object_guid.c_str(), fresh)) return fail(r);
    cur_cache->last->path_seq = change_seq;
    ZO_LOG(7, kRenFn, "INDEX_IFACE: inserting dest dir [%s] into cur_par_cache [%p].", fresh->parent_guid.c_str(),
           static_cast<void*>(cur_par_cache));
    if (int r = insert_to_cache(cur_par_cache, fresh->parent_guid.c_str(), nullptr)) return fail(r);
    dest_inserted = true;
  }
  if (source_dir_guid != target->parent_guid) {
    ZO_LOG(7, kRenFn, "INDEX_IFACE: inserting source dir [%s] into cur_par_cache [%p].", source_dir_guid.c_str(),
           static_cast<void*>(cur_par_cache));
    if (int r = insert_to_cache(cur_par_cache, source_dir_guid.c_str(), nullptr)) return fail(r);
    source_inserted = true;
  }
  // Remembered before the line is written, so that a failure leaves neither.
  if (!note_path_change(cur_paths, props.object_guid, old_path, target->path, source_dir_guid, target->parent_guid,
                        props.ctime))
    return fail(ENOMEM);
  moved_noted = true;
  CZoError err = write_entry(journal_file, index_iface_props::IDX_OP_REN, target, true, &old_path);
  if (err.IsError()) return fail(journal_error(err));
  if (int r = add_to_rename_cache(props, old_path)) return fail(r);

  ZO_LOG(7, kRenFn,
         "INDEX_IFACE: idx_ops [%d], path [%s], version_guid [%s], object_guid [%s], parent_guid [%s], mtime [%ld], "
         "vtime [%lld], vtime_sec [%ld].",
         static_cast<int>(index_iface_props::IDX_OP_UPD), target->path.c_str(), target->version_guid.c_str(),
         target->object_guid.c_str(), target->parent_guid.c_str(), static_cast<long>(target->mtime),
         static_cast<long long>(target->vtime), static_cast<long>(target->vtime_sec));
  if (!flush_now) notify_thread_if();
  const int delay = calc_throttle_delay();
  ++stats.renames;
  cl_lock->unlock();

  if (flush_now) {
    // The rename is recorded and durable; a failed delivery is retried like any other.
    if (int r = flush()) ZO_LOG(-1, kRenFn, "INDEX_IFACE: Warning: flush failed with the error [%d].", r);
  }
  throttle_caller(delay, kRenFn);
  return 0;
}
