// The rename cache on the host's generic two-key cache (contract: index_iface_rename.h).
#include "index_iface_rename.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "generic_cache.h"
#include "index_iface.h"
#include "index_iface_rksearch.h"
#include "log_writer.h"
#include "rk_sync.h"

namespace {

// Element flag value the host cache expects from this library.
constexpr int kRenameElementFlags = 8;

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

int index_iface::init_rename_cache() {
  int size = static_cast<int>(flush_after_count * 1408u);
  cur_ren_cache = generic_cache_init_cache(size, 704, index_iface_rename_callback, nullptr, nullptr,
                                           caseSensitiveSearch, caseSensitiveSearch);
  old_ren_cache = generic_cache_init_cache(size, 704, index_iface_rename_callback, nullptr, nullptr,
                                           caseSensitiveSearch, caseSensitiveSearch);
  ZO_LOG(7, "int index_iface::init_rename_cache()", "INDEX_IFACE: cur_ren_cache [%p], old_ren_cache [%p].",
         static_cast<void*>(cur_ren_cache), static_cast<void*>(old_ren_cache));
  return (cur_ren_cache == nullptr || old_ren_cache == nullptr) ? 1 : 0;
}

int index_iface::add_to_rename_cache(const index_iface_props& props, const std::string& old_path) {
  static const char kFn[] = "int index_iface::add_to_rename_cache(const index_iface_props&, const std::string&)";
  // Called under cl_lock: memory that runs out is a result, never an exception.
  auto* entry = new (std::nothrow) index_iface_renamed_item();
  auto* elem = new (std::nothrow) generic_cache_element();
  if (entry == nullptr || elem == nullptr) {
    delete entry;
    delete elem;
    return ENOMEM;
  }
  ZO_LOG(7, kFn, "INDEX_IFACE: renamed_item [%p], elem [%p].", static_cast<void*>(entry), static_cast<void*>(elem));
  // A rename of a path that an earlier pending rename produced (A to B, then B to C) replaces it.
  for (generic_cache* cache : {cur_ren_cache, old_ren_cache}) {
    generic_cache_dump_cache(cache);
    forget_renames_to(cache, old_path);
  }
  try {
    entry->old_path = old_path;
    entry->path = props.path;
    entry->object_guid = props.object_guid;
    entry->version_guid = props.version_guid;
    entry->parent_guid = props.parent_guid;
  } catch (const std::bad_alloc&) {
    delete entry;
    delete elem;
    return ENOMEM;
  }
  entry->mode_valid = props.mode_valid;
  entry->mode = props.mode;
  entry->ctime = props.ctime;
  entry->dtime = props.dtime;
  entry->vtime = props.vtime;
  elem->key1 = entry->old_path.c_str();
  elem->key1_len = static_cast<unsigned int>(entry->old_path.size());
  elem->key2 = entry->path.c_str();
  elem->key2_len = static_cast<unsigned int>(entry->path.size());
  elem->user_data = entry;
  elem->flags = kRenameElementFlags;
  int r = generic_cache_update_with_key1(cur_ren_cache, entry->old_path.c_str(),
                                         static_cast<int>(entry->old_path.size()), elem);
  if (r != 0) {
    delete elem;
    delete entry;
    return r;
  }
  ZO_LOG(7, kFn, "INDEX_IFACE: added old_path [%s] -> path [%s].", old_path.c_str(), props.path.c_str());
  return 0;
}

int index_iface::delete_from_rename_cache(const index_iface_props& props) {
  forget_renames_to(cur_ren_cache, props.path);
  return forget_renames_to(old_ren_cache, props.path);
}

int index_iface::was_path_renamed(const index_iface_browse_fields& fields) {
  static const char kFn[] = "int index_iface::was_path_renamed(const index_iface_browse_fields&)";
  if (fields.path == nullptr) return 1;
  int len = static_cast<int>(strlen(fields.path));
  // A query bounded by before_time asks for the namespace as it was then: a rename after it has not
  // happened yet for that query.
  const index_iface_time_t upper = rksearch_upper_bound(fields);
  cl_lock->rdlock();
  int result = 1;
  if (const index_iface_renamed_item* e = renamed_before(cur_ren_cache, fields.path, len, upper)) {
    ZO_LOG(7, kFn,
           "INDEX_IFACE: found renamed path [%s] -> [%s] in cur_ren_cache, ctime [%ld], real_before_time [%lld].",
           e->old_path.c_str(), e->path.c_str(), static_cast<long>(e->ctime),
           static_cast<long long>(fields.real_before_time));
    result = 0;
  } else if (const index_iface_renamed_item* o = renamed_before(old_ren_cache, fields.path, len, upper)) {
    ZO_LOG(7, kFn,
           "INDEX_IFACE: found renamed path [%s] -> [%s] in old_ren_cache, ctime [%ld], real_before_time [%lld].",
           o->old_path.c_str(), o->path.c_str(), static_cast<long>(o->ctime),
           static_cast<long long>(fields.real_before_time));
    result = 0;
  }
  cl_lock->unlock();
  return result;
}
