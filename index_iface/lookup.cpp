// Lookups: the cache-first resolution of finds and the find and browse front-ends.
//
// A find asks the change caches of both generations first; a pending add or delete answers alone,
// a pending update is laid over the index server's answer. A browse of a directory with pending
// children flushes first, so the index server's answer includes them. The front-ends hold no lock:
// the cache lookups take cl_lock for reading themselves, and the remote search runs without it.
#include <cerrno>
#include <cstring>

#include "index_iface.h"
#include "index_iface_perf.h"
#include "log_writer.h"
#include "rk_sync.h"

namespace {

// The messages of one form of the cache-first find; the path form leads with the path, the GUID
// form with the object GUID.
struct cache_find_texts {
  const char* function;
  const char* searching;
  const char* located_cur;
  const char* located_old;
  const char* final_record;
};

#define IIFACE_RECORD_TAIL                                                                              \
  "version_guid [%s], parent_guid [%s], mtime [%ld], real_before_time [%lld], after_time [%ld], mode [%o], " \
  "size [%lld], vtime [%lld], vtime_sec [%ld], dtime [%lld]."
#define IIFACE_RECORD_TAIL_OLD                                                                           \
  "version_guid [%s], parent_guid [%s], mtime [%ld], real_before_time [%lld],\tafter_time [%ld], mode [%o], " \
  "size [%lld], vtime [%lld], vtime_sec [%ld], dtime [%lld]."

const cache_find_texts kByGuidTexts = {
    "int index_iface::find_props_in_cache_by_guid(const index_iface_browse_fields&, index_iface_props&)",
    "INDEX_IFACE: searching for object_guid [%s], version_guid [%s], before_time [%ld], after_time [%ld], "
    "real_before_time [%lld] in cur_cache and old_cur_cache.",
    "INDEX_IFACE: located record in cur_cache, object_guid [%s], idx_ops [%d], path [%s], " IIFACE_RECORD_TAIL,
    "INDEX_IFACE: located record in old_cache, object_guid [%s], idx_ops [%d], path [%s], " IIFACE_RECORD_TAIL_OLD,
    "INDEX_IFACE: final record, object_guid [%s], idx_ops [%d], path [%s], " IIFACE_RECORD_TAIL};

const cache_find_texts kByPathTexts = {
    "int index_iface::find_props_in_cache_by_path(const index_iface_browse_fields&, index_iface_props&)",
    "INDEX_IFACE: searching for path [%s], version_guid [%s], before_time [%ld], after_time [%ld], "
    "real_before_time [%lld] in cur_cache and old_cur_cache.",
    "INDEX_IFACE: located record in cur_cache, path [%s], idx_ops [%d], object_guid [%s], " IIFACE_RECORD_TAIL,
    "INDEX_IFACE: located record in old_cache, path [%s], idx_ops [%d], object_guid [%s], " IIFACE_RECORD_TAIL_OLD,
    "INDEX_IFACE: final record, path [%s], idx_ops [%d], object_guid [%s], " IIFACE_RECORD_TAIL};

const cache_find_texts* texts_for(bool by_path) { return by_path ? &kByPathTexts : &kByGuidTexts; }

// One record in the shape of the located/final messages: the form's key first, then the other text.
void log_record(int level, const char* fn, const char* format, const index_iface_props& r, bool by_path,
                index_iface_time_t upper, long long after_time) {
  if (!g_ptrLogWriter || g_ptrLogWriter->GetLevel() < level) return;
  const std::string& lead = by_path ? r.path : r.object_guid;
  const std::string& other = by_path ? r.object_guid : r.path;
  g_ptrLogWriter->WriteLog(level, fn, __LINE__, 0, 0, format, lead.c_str(), static_cast<int>(r.idx_ops),
                           other.c_str(), r.version_guid.c_str(), r.parent_guid.c_str(), static_cast<long>(r.mtime),
                           static_cast<long long>(upper), static_cast<long>(after_time), r.mode,
                           static_cast<long long>(r.size), static_cast<long long>(r.vtime),
                           static_cast<long>(r.vtime_sec), static_cast<long long>(r.dtime));
}

bool missing(const char* s) { return s == nullptr || s[0] == '\0'; }

template <typename Call>
int timed(const char* text, int id, Call call) {
  idx_iface_perf_timer timer(text, id);
  return call();
}

}  // namespace

int index_iface::find_props_in_cache_by_guid(const index_iface_browse_fields& fields, index_iface_props& out) {
  return find_props_in_cache(fields, out, false);
}

int index_iface::find_props_in_cache_by_path(const index_iface_browse_fields& fields, index_iface_props& out) {
  return find_props_in_cache(fields, out, true);
}

int index_iface::find_props_in_cache(const index_iface_browse_fields& fields, index_iface_props& out, bool by_path) {
  const cache_find_texts& t = *texts_for(by_path);
  const char* key = by_path ? fields.path : fields.object_guid;
  if (missing(key)) return ENOENT;
  int len = by_path ? -1 : static_cast<int>(strlen(key));
  index_iface_time_t upper = fields.before_time ? index_iface_sec_to_ns(fields.before_time) : fields.real_before_time;
  if (g_ptrLogWriter && g_ptrLogWriter->GetLevel() >= 7)
    g_ptrLogWriter->WriteLog(7, t.function, __LINE__, 0, 0, t.searching, key,
                             fields.version_guid ? fields.version_guid : "null", static_cast<long>(fields.before_time),
                             static_cast<long>(fields.after_time), static_cast<long long>(fields.real_before_time));
  auto lookup = [&](index_iface_cache* c) {
    return by_path ? find_item_with_path(c, fields, upper) : find_item_with_key(c, fields, len, upper);
  };

  cl_lock->rdlock();
  bool complete = false;
  bool pending_update = false;
  index_iface_props update;
  if (index_iface_item* cur = lookup(cur_cache)) {
    const index_iface_props& rec = *cur->props;
    switch (rec.idx_ops) {
      case index_iface_props::IDX_OP_ADD:
      case index_iface_props::IDX_OP_DEL:
        out = rec;
        complete = true;
        break;
      case index_iface_props::IDX_OP_REN:
        ZO_LOG(2, t.function, "INDEX_IFACE: Info: hit a RENAME record in cur_cache!");
        update = rec;
        update.idx_ops = index_iface_props::IDX_OP_UPD;  // a pending rename reads as an update
        pending_update = true;
        break;
      case index_iface_props::IDX_OP_UPD:
        update = rec;
        pending_update = true;
        break;
      default:
        ZO_LOG(-1, t.function, "INDEX_IFACE: Error: invalid idx_ops [%d].", static_cast<int>(rec.idx_ops));
        cl_lock->unlock();
        return 1;
    }
    log_record(7, t.function, t.located_cur, rec, by_path, upper, fields.after_time);
  }
  if (!complete) {
    if (index_iface_item* old = lookup(old_cache)) {
      out = *old->props;  // taken whole, whatever its kind
      log_record(7, t.function, t.located_old, out, by_path, upper, fields.after_time);
      if (pending_update) copy_valid_props(update, out);
    } else if (pending_update) {
      out = update;
    } else {
      cl_lock->unlock();
      return ENOENT;
    }
  }
  log_record(7, t.function, t.final_record, out, by_path, upper, fields.after_time);
  cl_lock->unlock();
  return 0;
}

int index_iface::find_resolved(const index_iface_browse_fields& fields, index_iface_props& props, bool by_path) {
  index_iface_props cached;
  int c = by_path ? find_props_in_cache_by_path(fields, cached) : find_props_in_cache_by_guid(fields, cached);
  if (c == 0 && cached.idx_ops == index_iface_props::IDX_OP_DEL) return ENOENT;
  if (c == 0 && cached.idx_ops == index_iface_props::IDX_OP_ADD) {
    props = cached;
    return 0;
  }
  // The remote answer goes into a fresh record, so a failed search leaves the caller's untouched.
  index_iface_props answer;
  int r = by_path ? timed("index_iface::find_by_path()", IDX_PERF_FIND_BY_PATH,
                          [&] { return find_by_path_rksearch(fields, answer); })
                  : timed("index_iface::find_by_guid()", IDX_PERF_FIND_BY_GUID,
                          [&] { return find_by_guid_rksearch(fields, answer); });
  if (r != 0) return r;
  if (c == 0 && cached.idx_ops == index_iface_props::IDX_OP_UPD) copy_valid_props(cached, answer);
  props = std::move(answer);
  return 0;
}

namespace {

// A found record's name is its leaf name ("" for the share root).
void set_leaf_name(index_iface_props& props) {
  size_t slash = props.path.rfind('/');
  if (slash != std::string::npos) props.name = props.path.substr(slash + 1);
}

}  // namespace

int index_iface::find_by_guid(const index_iface_browse_fields& fields, index_iface_props& props) {
  int r;
  if (missing(fields.object_guid)) {
    ZO_LOG(-1, "int index_iface::find_by_guid(const index_iface_browse_fields&, index_iface_props&)",
           "INDEX_IFACE: Error: object_guid is NULL or empty.");
    r = EINVAL;
  } else {
    r = find_resolved(fields, props, false);
  }
  if (r == 0) set_leaf_name(props);
  r == 0 ? set_query_msg_success() : set_query_msg_failed();
  ++stats.finds;
  return r;
}

int index_iface::find_by_path(const index_iface_browse_fields& fields, index_iface_props& props) {
  int r;
  if (missing(fields.path)) {
    ZO_LOG(-1, "int index_iface::find_by_path(const index_iface_browse_fields&, index_iface_props&)",
           "INDEX_IFACE: Error: path is NULL or empty.");
    r = EINVAL;
  } else if (was_path_renamed(fields) == 0) {
    r = ENOENT;  // renamed away before the query's time
  } else {
    r = find_resolved(fields, props, true);
  }
  if (r == 0) set_leaf_name(props);
  r == 0 ? set_query_msg_success() : set_query_msg_failed();
  ++stats.finds;
  return r;
}

int index_iface::browse_by_guid(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items) {
  if (missing(fields.object_guid)) {
    ZO_LOG(-1, "int index_iface::browse_by_guid(const index_iface_browse_fields&, std::list<index_iface_props*>&)",
           "INDEX_IFACE: Error: object_guid is NULL or empty.");
    return EINVAL;
  }
  if (find_in_par_cache_by_guid(fields) == 0) {
    if (int f = flush()) return f;
  }
  int r = timed("index_iface::browse_by_guid()", IDX_PERF_BROWSE_BY_GUID,
                [&] { return browse_by_guid_rksearch(fields, items); });
  ++stats.browse_children;
  r == 0 ? set_query_msg_success() : set_query_msg_failed();
  return r;
}

int index_iface::browse_by_path(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items) {
  ++stats.browse_children;  // counted on every call; this browse never changes the query status
  if (missing(fields.path)) {
    ZO_LOG(-1, "int index_iface::browse_by_path(const index_iface_browse_fields&, std::list<index_iface_props*>&)",
           "INDEX_IFACE: Error: path is NULL or empty.");
    return EINVAL;
  }
  if (find_child_in_cache_by_path(fields.path) == 0) {
    if (int f = flush()) return f;
  }
  return timed("index_iface::browse_by_path()", IDX_PERF_BROWSE_BY_PATH,
               [&] { return browse_by_path_rksearch(fields, items); });
}

int index_iface::browse_file_extents(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items) {
  ++stats.browse_extents;  // counted on every call
  if (missing(fields.object_guid)) {
    ZO_LOG(-1,
           "int index_iface::browse_file_extents(const index_iface_browse_fields&, std::list<index_iface_props*>&)",
           "INDEX_IFACE: Error: object_guid is NULL or empty.");
    return EINVAL;
  }
  if (find_in_par_cache_by_guid(fields) == 0) {
    if (int f = flush()) return f;
  }
  int r = timed("index_iface::browse_file_extents()", IDX_PERF_BROWSE_FILE_EXTENTS,
                [&] { return browse_file_extents_rksearch(fields, items); });
  r == 0 ? set_query_msg_success() : set_query_msg_failed();
  return r;
}

int index_iface::browse_extents_not_backedup(std::list<index_iface_props*>& items) {
  int r = timed("index_iface::browse_extents_not_backedup()", IDX_PERF_BROWSE_EXTENTS_NOT_BACKED_UP,
                [&] { return browse_extents_not_backedup_rksearch(items); });
  r == 0 ? set_query_msg_success() : set_query_msg_failed();
  return r;
}

void index_iface::delete_browse_memory(std::list<index_iface_props*>& items) {
  while (!items.empty()) {
    index_iface_props* p = items.front();
    items.pop_front();
    delete p;  // null elements are simply dropped
  }
}
