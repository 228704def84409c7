// The rename cache on the host's generic two-key cache (contract: index_iface_rename.h).
#include "index_iface_rename.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "cl_guard.h"
#include "generic_cache.h"
#include "iiface_state.h"
#include "index_iface_rksearch.h"
#include "log_writer.h"
#include "pending_view.h"

namespace {

// Element flag value the host cache expects from this library.
constexpr int kRenameElementFlags = 8;
// The element size the host cache is told: it makes size / 704 buckets, so a table sized
// flush_after_count * 2 * 704 has two buckets per change of a generation.
constexpr int kRenameElementSize = 704;

// The host cache hands every element it drops to this callback exactly once.
void index_iface_rename_callback(generic_cache_element* elem) {
  ZO_LOG(7, "void index_iface_rename_callback(generic_cache_element*)", "INDEX_IFACE: deleting elem [%p].",
         static_cast<void*>(elem));
  delete static_cast<index_iface_renamed_item*>(elem->user_data);
  delete elem;
}

// Forgets every rename whose new path is path. The number dropped is of no interest to callers.
int forget_renames_to(generic_cache* cache, const std::string& path) {
  return generic_cache_delete_with_key2(cache, path.c_str(), static_cast<int>(path.size()));
}

// Forgets the renames to path in both generations.
void forget_renames_in_both(generic_cache* cur, generic_cache* old, const std::string& path) {
  for (generic_cache* cache : {cur, old}) {
    generic_cache_dump_cache(cache);
    forget_renames_to(cache, path);
  }
}

// The renamed entry under old path key in cache, when it moved before the query's upper bound.
const index_iface_renamed_item* renamed_before(generic_cache* cache, const char* path, int len,
                                               index_iface_time_t upper) {
  generic_cache_dump_cache(cache);
  generic_cache_element* elem = generic_cache_find_element_with_key1(cache, path, len);
  if (elem == nullptr) return nullptr;
  auto* entry = static_cast<const index_iface_renamed_item*>(elem->user_data);
  return index_iface_sec_to_ns(entry->ctime) < upper ? entry : nullptr;
}

}  // namespace

std::string string_from_rkstring(const std::string& s) { return s; }
std::string string_to_rkstring(const std::string& s) { return s; }

int iiface_state::init_rename_cache() {
  int size = static_cast<int>(flush_after_count * 2u * kRenameElementSize);
  cur->renames = generic_cache_init_cache(size, kRenameElementSize, index_iface_rename_callback, nullptr, nullptr,
                                           caseSensitiveSearch, caseSensitiveSearch);
  old->renames = generic_cache_init_cache(size, kRenameElementSize, index_iface_rename_callback, nullptr, nullptr,
                                           caseSensitiveSearch, caseSensitiveSearch);
  ZO_LOG(7, "int index_iface::init_rename_cache()", "INDEX_IFACE: cur_ren_cache [%p], old_ren_cache [%p].",
         static_cast<void*>(cur->renames), static_cast<void*>(old->renames));
  return (cur->renames == nullptr || old->renames == nullptr) ? 1 : 0;
}

rename_cache_entry::rename_cache_entry(const index_iface_props& props, const std::string& old_path)
    : item_(new index_iface_renamed_item()) {
  index_iface_renamed_item& e = *item_;
  e.old_path = old_path;
  e.path = props.path;
  e.object_guid = props.object_guid;
  e.version_guid = props.version_guid;
  e.parent_guid = props.parent_guid;
  e.mode_valid = props.mode_valid;
  e.mode = props.mode;
  e.ctime = props.ctime;
  e.dtime = props.dtime;
  e.vtime = props.vtime;
  element_.reset(new generic_cache_element());
  generic_cache_element& elem = *element_;
  elem.key1 = e.old_path.c_str();
  elem.key1_len = static_cast<unsigned int>(e.old_path.size());
  elem.key2 = e.path.c_str();
  elem.key2_len = static_cast<unsigned int>(e.path.size());
  elem.user_data = item_.get();
  elem.flags = kRenameElementFlags;
}

void rename_cache_entry::stored() {
  (void)item_.release();  // freed by the cache's release callback, with the element
  (void)element_.release();
}

int iiface_state::add_to_rename_cache(const index_iface_props& props, const std::string& old_path) {
  try {
    rename_cache_entry entry(props, old_path);
    return add_to_rename_cache(entry, old_path);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int iiface_state::add_to_rename_cache(rename_cache_entry& entry, const std::string& old_path) {
  static const char kFn[] = "int index_iface::add_to_rename_cache(const index_iface_props&, const std::string&)";
  ZO_LOG(7, kFn, "INDEX_IFACE: renamed_item [%p], elem [%p].", entry.element()->user_data,
         static_cast<void*>(entry.element()));
  const index_iface_renamed_item& e = entry.item();
  // A rename onto its own path (by the share's case rule) takes nothing away from it: a path that
  // the cache named as renamed away would no longer find the item that is still there.
  if (same_path(e.path, old_path.c_str(), caseSensitiveSearch)) return 0;
  // A rename of a path that an earlier pending rename produced (A to B, then B to C) replaces it.
  // Forgetting cannot fail and storing can, so storing comes first: a failure leaves both caches as
  // they were, and the forgetting cannot drop the new element, whose new path is another.
  int r = generic_cache_update_with_key1(cur->renames, e.old_path.c_str(), static_cast<int>(e.old_path.size()),
                                         entry.element());
  if (r != 0) return r;
  entry.stored();
  forget_renames_in_both(cur->renames, old->renames, old_path);
  ZO_LOG(7, kFn, "INDEX_IFACE: added old_path [%s] -> path [%s].", old_path.c_str(), e.path.c_str());
  return 0;
}

int iiface_state::delete_from_rename_cache(const index_iface_props& props) {
  forget_renames_to(cur->renames, props.path);
  return forget_renames_to(old->renames, props.path);
}

int iiface_state::was_path_renamed(const index_iface_browse_fields& fields) {
  static const char kFn[] = "int index_iface::was_path_renamed(const index_iface_browse_fields&)";
  if (fields.path == nullptr) return 1;
  int len = static_cast<int>(strlen(fields.path));
  // A query bounded by before_time asks for the namespace as it was then: a rename after it has not
  // happened yet for that query.
  const index_iface_time_t upper = rksearch_upper_bound(fields);
  cl_read_hold hold(cl_lock);
  int result = 1;
  if (const index_iface_renamed_item* e = renamed_before(cur->renames, fields.path, len, upper)) {
    ZO_LOG(7, kFn,
           "INDEX_IFACE: found renamed path [%s] -> [%s] in cur_ren_cache, ctime [%ld], real_before_time [%lld].",
           e->old_path.c_str(), e->path.c_str(), static_cast<long>(e->ctime),
           static_cast<long long>(fields.real_before_time));
    result = 0;
  } else if (const index_iface_renamed_item* o = renamed_before(old->renames, fields.path, len, upper)) {
    ZO_LOG(7, kFn,
           "INDEX_IFACE: found renamed path [%s] -> [%s] in old_ren_cache, ctime [%ld], real_before_time [%lld].",
           o->old_path.c_str(), o->path.c_str(), static_cast<long>(o->ctime),
           static_cast<long long>(fields.real_before_time));
    result = 0;
  }
  return result;
}
