// Lookups: the cache-first resolution of finds and the find and browse front-ends.
//
// A find or browse answers the namespace as the calls that returned 0 left it, whether their changes
// are pending, on their way or delivered: a pending add or delete answers alone; anything else is
// the index server's answer with the pending changes laid over it (pending_view.cpp), paths carried
// across pending renames. The front-ends hold no lock across a remote search: the cache work takes
// cl_lock for reading around itself.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "cl_guard.h"
#include "iiface_state.h"
#include "index_iface_perf.h"
#include "index_iface_rksearch.h"
#include "pending_view.h"
#include "log_writer.h"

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

int iiface_state::find_props_in_cache_by_guid(const index_iface_browse_fields& fields, index_iface_props& out) {
  return find_props_in_cache(fields, out, false);
}

int iiface_state::find_props_in_cache_by_path(const index_iface_browse_fields& fields, index_iface_props& out) {
  return find_props_in_cache(fields, out, true);
}

int iiface_state::find_props_in_cache(const index_iface_browse_fields& fields, index_iface_props& out, bool by_path) {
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

  cl_read_hold hold(cl_lock);
  bool complete = false;
  bool pending_update = false;
  index_iface_props update;
  if (index_iface_item* in_cur = lookup(&cur->items)) {
    const index_iface_props& rec = *in_cur->props;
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
        return 1;
    }
    log_record(7, t.function, t.located_cur, rec, by_path, upper, fields.after_time);
  }
  if (!complete) {
    if (index_iface_item* in_old = lookup(&old->items)) {
      out = *in_old->props;  // taken whole, whatever its kind
      log_record(7, t.function, t.located_old, out, by_path, upper, fields.after_time);
      if (pending_update) copy_valid_props(update, out);
    } else if (pending_update) {
      out = update;
    } else {
      return ENOENT;
    }
  }
  log_record(7, t.function, t.final_record, out, by_path, upper, fields.after_time);
  return 0;
}

namespace {

// The selector of the same query for another key.
index_iface_browse_fields by_guid(const index_iface_browse_fields& fields, const std::string& object_guid) {
  index_iface_browse_fields f = fields;
  f.path = nullptr;
  f.object_guid = object_guid.c_str();
  return f;
}

}  // namespace

// A pending add or delete answers alone; otherwise the index server's record, with what the pending
// changes say of the object laid over it (a rename's new path included).
int iiface_state::find_by_guid_resolved(const index_iface_browse_fields& fields, index_iface_props& props) {
  const index_iface_time_t upper = rksearch_upper_bound(fields);
  pending_state st;
  {
    cl_read_hold hold(cl_lock);
    pending_of(fields.object_guid, fields, upper, st);
    if (st.complete) {
      if (st.deleted()) return ENOENT;
      index_iface_props answer;
      lay_over(st, answer, upper);
      props = std::move(answer);
      return 0;
    }
  }
  return find_remote_by_guid(fields, st, props);
}

int iiface_state::find_remote_by_guid(const index_iface_browse_fields& fields, const pending_state& st,
                                     index_iface_props& props) {
  // The remote answer goes into a fresh record, so a failed search leaves the caller's untouched.
  index_iface_props answer;
  int r = timed("index_iface::find_by_guid()", IDX_PERF_FIND_BY_GUID,
                [&] { return find_by_guid_rksearch(fields, answer); });
  if (r != 0) return r;
  {
    cl_read_hold hold(cl_lock);
    lay_over(st, answer, rksearch_upper_bound(fields));
  }
  props = std::move(answer);
  return 0;
}

int iiface_state::find_remote_by_path(const index_iface_browse_fields& fields, index_iface_props& props) {
  return timed("index_iface::find_by_path()", IDX_PERF_FIND_BY_PATH, [&] { return find_by_path_rksearch(fields, props); });
}

// The path is held by the pending object that came to it last (none when that one was deleted
// there); otherwise by what the index server has where the path was before the pending renames,
// unless a pending change has moved or ended that object since.
int iiface_state::find_by_path_resolved(const index_iface_browse_fields& fields, index_iface_props& props) {
  const index_iface_time_t upper = rksearch_upper_bound(fields);
  pending_state claim;
  bool claimed = false;
  bool pending = false;
  std::string server_path;
  {
    cl_read_hold hold(cl_lock);
    pending = has_pending();
    if (pending) claimed = pending_claim(fields.path, fields, upper, claim);
    // Whatever held the path before the object that came last had to leave it for that object.
    if (claimed && claim.deleted()) return ENOENT;
    if (claimed && claim.complete) {
      index_iface_props answer;
      lay_over(claim, answer, upper);
      answer.path = fields.path;
      props = std::move(answer);
      return 0;
    }
    if (pending && !claimed) server_path = path_views().server_path(fields.path, upper);
  }
  if (!pending) return find_remote_by_path(fields, props);
  if (claimed) {
    // Known by its GUID: the index server may still know it under another path.
    const std::string guid = claim.rec.object_guid;
    index_iface_props answer;
    if (int r = find_remote_by_guid(by_guid(fields, guid), claim, answer)) return r;
    answer.path = fields.path;
    props = std::move(answer);
    return 0;
  }
  if (was_path_renamed(fields) == 0) return ENOENT;  // renamed away before the query's time
  return find_server_holder(fields, server_path, props);
}

// What the index server has at server_path, when the pending changes leave it at the queried path.
int iiface_state::find_server_holder(const index_iface_browse_fields& fields, const std::string& server_path,
                                    index_iface_props& props) {
  index_iface_browse_fields at_server = fields;
  at_server.path = server_path.c_str();
  index_iface_props answer;
  if (int r = find_remote_by_path(at_server, answer)) return r;
  {
    const index_iface_time_t upper = rksearch_upper_bound(fields);
    cl_read_hold hold(cl_lock);
    pending_state st;
    pending_of(answer.object_guid.c_str(), fields, upper, st);
    // A whole pending record of the object would have claimed the path had it been here.
    if (st.complete) return ENOENT;
    answer.path = server_path;
    lay_over(st, answer, upper);
    if (!same_path(answer.path, fields.path, caseSensitiveSearch)) return ENOENT;  // moved away since
  }
  answer.path = fields.path;
  props = std::move(answer);
  return 0;
}

int iiface_state::find_by_guid(const index_iface_browse_fields& fields, index_iface_props& props, const char* fn) {
  int r;
  if (missing(fields.object_guid)) {
    ZO_LOG(-1, fn,
           "INDEX_IFACE: Error: object_guid is NULL or empty.");
    r = EINVAL;
  } else if ((r = check_initialized(fn)) ==
             0) {
    r = find_by_guid_resolved(fields, props);
  }
  if (r == 0) set_leaf_name(props);
  r == 0 ? set_query_msg_success() : set_query_msg_failed();
  ++stats.finds;
  return r;
}

int iiface_state::find_by_path(const index_iface_browse_fields& fields, index_iface_props& props, const char* fn) {
  int r;
  if (missing(fields.path)) {
    ZO_LOG(-1, fn,
           "INDEX_IFACE: Error: path is NULL or empty.");
    r = EINVAL;
  } else if ((r = check_initialized(fn)) ==
             0) {
    r = find_by_path_resolved(fields, props);
  }
  if (r == 0) set_leaf_name(props);
  r == 0 ? set_query_msg_success() : set_query_msg_failed();
  ++stats.finds;
  return r;
}

// The index server's children with the pending changes laid over them: pending adds and moves in
// added, deletes and moves out taken away, updates laid over. Nothing is flushed first, so a browse
// answers while deliveries fail or are held back.
int iiface_state::browse_children(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items) {
  std::list<index_iface_props*> remote;
  int r = timed("index_iface::browse_by_guid()", IDX_PERF_BROWSE_BY_GUID,
                [&] { return browse_by_guid_rksearch(fields, remote); });
  // A failed browse leaves the caller's list empty, as a failed remote page does.
  if (r == 0) r = overlay_children(fields, remote, items);
  delete_browse_memory(remote);
  if (r != 0) delete_browse_memory(items);
  return r;
}

int iiface_state::overlay_children(const index_iface_browse_fields& fields, std::list<index_iface_props*>& remote,
                                  std::list<index_iface_props*>& items) {
  const index_iface_time_t upper = rksearch_upper_bound(fields);
  const std::string dir = fields.object_guid;
  std::vector<pending_state> fetch;  // pending moves in whose whole record only the index server has
  {
    cl_read_hold hold(cl_lock);
    if (!has_pending()) {
      items.splice(items.end(), remote);
      return 0;
    }
    std::vector<const index_iface_props*> listed;
    for (auto it = remote.begin(); it != remote.end();) {
      index_iface_props* child = *it;
      pending_state st;
      pending_of(child->object_guid.c_str(), fields, upper, st);
      listed.push_back(child);
      const bool moved_out = st.found && !st.rec.parent_guid.empty() && st.rec.parent_guid != dir;
      if (st.deleted() || moved_out) {
        ++it;
        continue;  // freed with the rest of remote
      }
      lay_over(st, *child, upper);
      items.push_back(child);
      it = remote.erase(it);
    }
    std::vector<pending_state> added;
    pending_children(dir, fields, upper, listed, added);
    for (pending_state& st : added) {
      if (!st.complete) {
        fetch.push_back(std::move(st));
        continue;
      }
      std::unique_ptr<index_iface_props> child(new (std::nothrow) index_iface_props());
      if (!child) return ENOMEM;
      lay_over(st, *child, upper);
      items.push_back(child.release());
    }
  }
  for (const pending_state& st : fetch) {
    std::unique_ptr<index_iface_props> child(new (std::nothrow) index_iface_props());
    if (!child) return ENOMEM;
    int r = find_remote_by_guid(by_guid(fields, st.rec.object_guid), st, *child);
    if (r == ENOENT) continue;  // never indexed: nothing to lay the pending fields over
    if (r != 0) return r;
    items.push_back(child.release());
  }
  return 0;
}

int iiface_state::browse_by_guid(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items,
                                 const char* fn) {
  if (missing(fields.object_guid)) {
    ZO_LOG(-1, fn,
           "INDEX_IFACE: Error: object_guid is NULL or empty.");
    return EINVAL;
  }
  int r = check_initialized(fn);
  if (r == 0) r = browse_children(fields, items);
  ++stats.browse_children;
  r == 0 ? set_query_msg_success() : set_query_msg_failed();
  return r;
}

int iiface_state::browse_by_path(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items,
                                 const char* fn) {
  ++stats.browse_children;  // counted on every call; this browse never changes the query status
  if (missing(fields.path)) {
    ZO_LOG(-1, fn,
           "INDEX_IFACE: Error: path is NULL or empty.");
    return EINVAL;
  }
  if (int r = check_initialized(fn))
    return r;
  bool pending;
  {
    cl_read_hold hold(cl_lock);
    pending = has_pending();
  }
  if (!pending)
    return timed("index_iface::browse_by_path()", IDX_PERF_BROWSE_BY_PATH,
                 [&] { return browse_by_path_rksearch(fields, items); });
  // With changes pending, the directory is found first: they may have put it, or what it lists,
  // somewhere the index server does not know yet.
  index_iface_props dir;
  int r = find_by_path_resolved(fields, dir);
  if (r == ENOENT) return 0;  // no such directory: nothing to list, as the index server answers
  if (r != 0) return r;
  std::list<index_iface_props*> found;
  r = browse_children(by_guid(fields, dir.object_guid), found);
  if (r != 0) return r;
  // Children of the directory the caller named, whatever case the share ignores.
  for (index_iface_props* child : found) {
    size_t slash = child->path.rfind('/');
    if (slash != std::string::npos)
      child->path = (strcmp(fields.path, "/") == 0 ? std::string() : std::string(fields.path)) + child->path.substr(slash);
  }
  items.splice(items.end(), found);
  return 0;
}

int iiface_state::browse_file_extents(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items,
                                      const char* fn) {
  ++stats.browse_extents;  // counted on every call
  if (missing(fields.object_guid)) {
    ZO_LOG(-1,
           fn,
           "INDEX_IFACE: Error: object_guid is NULL or empty.");
    return EINVAL;
  }
  if (int r = check_initialized(fn))
    return r;
  if (find_in_par_cache_by_guid(fields) == 0) {
    if (int f = flush()) return f;
  }
  int r = timed("index_iface::browse_file_extents()", IDX_PERF_BROWSE_FILE_EXTENTS,
                [&] { return browse_file_extents_rksearch(fields, items); });
  r == 0 ? set_query_msg_success() : set_query_msg_failed();
  return r;
}

int iiface_state::browse_extents_not_backedup(std::list<index_iface_props*>& items, const char* fn) {
  if (int r = check_initialized(fn))
    return r;
  int r = timed("index_iface::browse_extents_not_backedup()", IDX_PERF_BROWSE_EXTENTS_NOT_BACKED_UP,
                [&] { return browse_extents_not_backedup_rksearch(items); });
  r == 0 ? set_query_msg_success() : set_query_msg_failed();
  return r;
}

void iiface_state::delete_browse_memory(std::list<index_iface_props*>& items) {
  while (!items.empty()) {
    index_iface_props* p = items.front();
    items.pop_front();
    delete p;  // null elements are simply dropped
  }
}
