// Test support: index_iface_peer, the tests' view of an interface object's internals.
//
// iiface_state declares this class its friend; tests reach private fields and operations only through
// it. Accessors return references, so a test can both read and set a field. A peer borrows the
// interface object and must not outlive it.
//
// set_up_local() prepares an object for unit tests that need no server: the caches, the lock, the
// event and a journal opened directly at a given path, as a successful init leaves them. The object's
// destructor releases all of it.
#pragma once

#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iiface_state.h"
#include "rk_sync.h"
#include "zo_file.h"

class index_iface_peer {
 public:
  using cache = iiface_state::index_iface_cache;
  using item = iiface_state::index_iface_item;

  explicit index_iface_peer(index_iface& iface) : o_(iface), i_(*iiface_access::state(iface)) {}
  index_iface& iface() { return o_; }

  // Construction record with the given directories; strings must outlive the constructor call.
  static index_iface::args make_args(const char* index_root_dir, const char* share_name,
                                     const char* share_suffix = nullptr, uint64_t subclient_id = 12,
                                     uint32_t flush_after_count = 0) {
    index_iface::args a;
    a.subclient_id = subclient_id;
    a.flush_after_count = flush_after_count;
    a.flush_after_seconds = 0;
    a.caseSensitiveSearch = true;
    a.index_root_dir = index_root_dir;
    a.share_name = share_name;
    a.share_suffix = share_suffix;
    return a;
  }

  // Caches, cl_lock, flush_event and a fresh journal at journal_path, without any host service.
  // 0 or the errno of the failed step.
  int set_up_local(const std::string& journal_path) {
    if (int r = set_up_caches()) return r;
    return open_journal_at(journal_path);
  }
  // The caches, cl_lock and flush_event only (no journal). 0, or 1 when the caches cannot be had.
  int set_up_caches() {
    if (i_.flush_after_count == 0) i_.flush_after_count = 1000;
    if (i_.alloc_caches() != 0) return 1;
    i_.cl_lock = new RkComplexLock();
    i_.flush_event = new RkEvent(false);
    return 0;
  }
  // Changes durable (nDurability 1) or not from the next journal opened on.
  bool set_durable(bool durable) { return i_.journal.set_durable(durable); }
  // (Re)opens the journal on a new, empty file at path.
  int open_journal_at(const std::string& path) {
    i_.cur->journal = path;
    return i_.journal.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
  }
  // Makes the current generation the old one and gives the current one empty caches, as the switch
  // does (without journals). Caller holds no lock.
  void swap_generations() {
    i_.cl_lock->rwlock();
    swap_held_generations();
    i_.cl_lock->unlock();
  }

  // The same with cl_lock held for writing by the caller.
  void swap_held_generations() { std::swap(i_.cur, i_.old); }

  // Every entry of c oldest first, checked against the list and bucket links on the way: each entry
  // is linked both ways and sits in the bucket its key hashes to. Fails the calling test otherwise.
  std::vector<item*> entries(const cache* c) {
    std::vector<item*> out;
    item* prev = nullptr;
    for (item* it = c->first; it; it = it->list_next) {
      EXPECT_EQ(it->list_prev, prev);
      bool in_bucket = false;
      for (item* b = c->buckets[calc_hash(it->key1, it->key1_len, c->bucket_count)]; b; b = b->bucket_next)
        in_bucket |= b == it;
      EXPECT_TRUE(in_bucket) << it->key1;
      out.push_back(it);
      prev = it;
    }
    EXPECT_EQ(c->last, prev);
    EXPECT_EQ(c->count, static_cast<int>(out.size()));
    int in_buckets = 0;
    for (int b = 0; b < c->bucket_count; ++b)
      for (item* it = c->buckets[b]; it; it = it->bucket_next) ++in_buckets;
    EXPECT_EQ(in_buckets, c->count);
    return out;
  }

  // Fields.
  cache* cur_cache() { return &i_.cur->items; }
  cache* old_cache() { return &i_.old->items; }
  cache* cur_par_cache() { return &i_.cur->parents; }
  cache* old_par_cache() { return &i_.old->parents; }
  generation& generation_at(int k) { return i_.generations[k]; }
  generic_cache* cur_ren_cache() { return i_.cur->renames; }
  generic_cache* old_ren_cache() { return i_.old->renames; }
  path_history* cur_paths() { return &i_.cur->paths; }
  path_history* old_paths() { return &i_.old->paths; }
  int32_t& num_buckets() { return i_.num_buckets; }
  uint32_t& flush_after_count() { return i_.flush_after_count; }
  int64_t& flush_after_seconds() { return i_.flush_after_seconds; }
  bool& case_sensitive() { return i_.caseSensitiveSearch; }
  std::string& sync_folder() { return i_.sync_folder; }
  std::string& collect_dir() { return i_.collect_dir; }
  std::string& journal_save_dir() { return i_.journal_save_dir; }
  std::string& collect_file_path() { return i_.collect_file_path; }
  std::string& cur_journal_file() { return i_.cur->journal; }
  std::string& old_journal_file() { return i_.old->journal; }
  std::string& no_flush_hook_file() { return i_.no_flush_hook_file; }
  uint32_t& journal_seq() { return i_.journal_seq; }
  uint64_t journal_bytes() { return i_.journal.whole_bytes(); }
  uint64_t& client_id() { return i_.client_id; }
  std::string& search_url() { return i_.search_url; }
  int32_t& cloud_id() { return i_.cloud_id; }
  bool& is_solr_cloud() { return i_.is_solr_cloud; }
  std::string& sync_user() { return i_.sync_user; }
  index_iface_props*& root_props() { return i_.root_props; }
  bool journal_open() { return i_.journal.is_open(); }
  RkComplexLock*& cl_lock() { return i_.cl_lock; }
  RkEvent*& flush_event() { return i_.flush_event; }
  RKThread*& flush_thread() { return i_.flush_thread; }
  CTesselCollectHandler*& collect_handler() { return i_.collect_handler; }
  CurlWrapperCache*& curl_cache() { return i_.curl_cache; }
  std::atomic<bool>& initialized() { return i_.initialized; }
  std::atomic<bool>& stopping() { return i_.stopping; }
  std::atomic<bool>& thread_running() { return i_.thread_running; }
  std::atomic<bool>& reject_changes() { return i_.reject_changes; }
  std::atomic<uint32_t>& flush_fail_count() { return i_.flush_fail_count; }
  bool& startup() { return i_.startup; }
  index_iface_stats& stats() { return i_.stats; }

  // Operations.
  int alloc_caches() { return i_.alloc_caches(); }
  void free_caches() { i_.free_caches(); }
  int insert_to_cache(cache* c, const char* key, index_iface_props* props) {
    return i_.insert_to_cache(c, key, props);
  }
  int cache_insert(cache* c, item* it) { return i_.cache_insert(c, it); }
  item* find_item_with_key(cache* c, const char* key, int len = -1) { return i_.find_item_with_key(c, key, len); }
  item* find_item_with_key_and_version(cache* c, const char* key, const char* version) {
    return i_.find_item_with_key_and_version(c, key, -1, version);
  }
  item* find_item_with_key(cache* c, const index_iface_browse_fields& f, int len, index_iface_time_t upper) {
    return i_.find_item_with_key(c, f, len, upper);
  }
  item* find_item_with_path(const cache* c, const index_iface_browse_fields& f, index_iface_time_t upper) {
    return i_.find_item_with_path(c, f, upper);
  }
  int find_child_with_path(const cache* c, const char* dir) { return i_.find_child_with_path(c, dir); }
  int find_child_in_cache_by_path(const char* dir) { return i_.find_child_in_cache_by_path(dir); }
  int find_in_par_cache_by_guid(const index_iface_browse_fields& f) { return i_.find_in_par_cache_by_guid(f); }
  void rm_item_from_cache(cache* c, const char* key, index_iface_props* props) {
    i_.rm_item_from_cache(c, key, props);
  }
  void delete_cached_items(cache* c) { i_.delete_cached_items(c); }
  int insert_props_to_cache(cache* c, const index_iface_props& p) { return i_.insert_props_to_cache(c, p); }
  int find_props_in_cache_by_guid(const index_iface_browse_fields& f, index_iface_props& out) {
    return i_.find_props_in_cache_by_guid(f, out);
  }
  int find_props_in_cache_by_path(const index_iface_browse_fields& f, index_iface_props& out) {
    return i_.find_props_in_cache_by_path(f, out);
  }
  int add_to_rename_cache(const index_iface_props& p, const std::string& old_path) {
    return i_.add_to_rename_cache(p, old_path);
  }
  int delete_from_rename_cache(const index_iface_props& p) { return i_.delete_from_rename_cache(p); }
  int was_path_renamed(const index_iface_browse_fields& f) { return i_.was_path_renamed(f); }
  void notify_thread_if() { i_.notify_thread_if(); }
  int calc_throttle_delay() { return i_.calc_throttle_delay(); }
  void init_perf(RKPlatformInfo& settings) { i_.init_perf(settings); }
  void set_query_msg_success() { i_.set_query_msg_success(); }
  void set_query_msg_failed() { i_.set_query_msg_failed(); }
  int process_old_journal_files(const std::string& dir) { return i_.process_old_journal_files(dir); }
  int read_journal_file(cache* c, const std::string& name) { return i_.read_journal_file(c, name); }

 private:
  index_iface& o_;
  iiface_state& i_;
};
