// iiface_state: everything an interface object is behind its public face (index_iface.h), and the
// operations on it. One per index_iface, owned by it; the public calls forward here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "generic_cache.h"
#include "index_iface.h"
#include "journal_writer.h"
#include "mem_cache.h"
#include "path_history.h"
#include "rksearch_texts.h"
#include "zo_error.h"

#define IIFACE_DELIMITER_C '/'

class CZoFile;
class RKThread;
class RkEvent;
class RkComplexLock;
class CTesselCollectHandler;
class CurlWrapperCache;
class RKPlatformInfo;
class CNMessageBase;
class thread_line;
class collect_writer;
struct line_chunk;
class cl_hold;
namespace Tz8ContentIndexing {
struct RKSearchReq;
struct GResultItem;
}  // namespace Tz8ContentIndexing
struct rksearch_kind;
struct pending_state;
struct rksearch_context;
struct rename_change;
class rename_cache_entry;

// The operation counters of one interface object: the ten of the interface, and the generations
// set aside after the index server refused them.
struct index_iface_stats {
  index_iface_stats() { clear(); }
  void clear();
  std::atomic<uint64_t> adds, updates, deletes, renames, finds, browse_extents, browse_children,
      flush_successes, flush_fails, delay_ms, generations_set_aside;
};


// One generation of pending changes, swapped whole at a switch.
struct generation {
  iiface_cache::cache items;          // the pending records by object GUID, oldest first
  iiface_cache::cache parents;        // an entry per pending record, by its parent's GUID
  generic_cache* renames = nullptr;   // paths renamed ahead (index_iface_rename.h); owned
  path_history paths;                 // the renames and moves in the order they were recorded
  std::string journal;                // its journal file; "" for an old generation with nothing pending
};

class iiface_state {
 public:
  using args = index_iface::args;
  using index_iface_item = iiface_cache::item;
  using index_iface_cache = iiface_cache::cache;

  explicit iiface_state(args& a);
  ~iiface_state();
  iiface_state(const iiface_state&) = delete;
  iiface_state& operator=(const iiface_state&) = delete;

  // Lifecycle.
  int init();
  void cleanup();
  unsigned int get_num_async_browses();
  void stop_async_browses();

  // The calls of the interface; where a call takes fn, it is the public call's signature, which its
  // log lines name (the compiler's text, given by index_iface.cpp).

  // Change recording.
  int add_item(const index_iface_props& props, const char* fn);
  int update_item(const index_iface_props& props, const char* fn);
  int delete_item(const index_iface_props& props, const char* fn);
  int rename_item(const index_iface_props& props, const std::string& source_dir_guid,
                  const std::string& old_path, bool flush_now, const char* fn);
  int flush();

  // Lookups. Browse results are owned by the caller's list until delete_browse_memory.
  int find_by_guid(const index_iface_browse_fields& fields, index_iface_props& props, const char* fn);
  int find_by_path(const index_iface_browse_fields& fields, index_iface_props& props, const char* fn);
  int browse_by_guid(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items, const char* fn);
  int browse_by_path(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items, const char* fn);
  int browse_file_extents(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items,
                          const char* fn);
  int browse_extents_not_backedup(std::list<index_iface_props*>& items, const char* fn);
  void delete_browse_memory(std::list<index_iface_props*>& items);

  // Counters and status.
  void get_counters(std::map<std::string, std::string>& out);
  void clear_counters();
  std::string get_flush_status_msg();
  std::string get_query_status_msg();
  void dump_caches();

 private:
  friend class index_iface_cache_helper;
  friend class index_iface_peer;  // tests' view of the internals
  friend void* flush_entry(void* arg);

  // --- lifecycle (index_iface.cpp)
  struct init_context;  // host objects and answers that live only for one init
  int init_attempt();
  int check_share_args();
  int init_lookups(RKPlatformInfo& settings, init_context& ctx);
  int init_services(init_context& ctx);
  int init_local(RKPlatformInfo& settings);
  int init_collect_dir();
  int init_flush_objects();
  int init_journal(RKPlatformInfo& settings);
  int alloc_caches();
  void free_caches();
  void delete_cache_memory(index_iface_cache* cache);
  void release_init_objects();
  void init_perf(RKPlatformInfo& settings);
  void set_query_msg_success();
  void set_query_msg_failed();

  // --- change caches (mem_cache.cpp); callers hold cl_lock unless noted
  int cache_insert(index_iface_cache* cache, index_iface_item* item);
  int insert_to_cache(index_iface_cache* cache, const char* key, index_iface_props* props);
  index_iface_item* find_item_with_key(index_iface_cache* cache, const char* key, int len);
  index_iface_item* find_item_with_key_and_version(index_iface_cache* cache, const char* key, int len,
                                                   const char* version_guid);
  index_iface_item* find_item_with_key_and_time(index_iface_cache* cache, index_iface_browse_fields fields,
                                                int len, index_iface_time_t upper);
  index_iface_item* find_item_with_key(index_iface_cache* cache, const index_iface_browse_fields& fields,
                                       int len, index_iface_time_t upper);
  index_iface_item* find_item_with_path_and_version(const index_iface_cache* cache, const char* path,
                                                    const char* version_guid);
  index_iface_item* find_item_with_path_and_time(const index_iface_cache* cache,
                                                 const index_iface_browse_fields& fields,
                                                 index_iface_time_t upper);
  index_iface_item* find_item_with_path(const index_iface_cache* cache, const index_iface_browse_fields& fields,
                                        index_iface_time_t upper);
  // The newest namespace record (not an extent) of key that the query sees: of its version when the
  // selector names one, else within its time window.
  index_iface_item* find_item_for_query(index_iface_cache* cache, const char* key, int len,
                                        const index_iface_browse_fields& fields, index_iface_time_t upper);
  // Whether the query sees the record: its version, else its time window.
  bool query_sees(const index_iface_props& p, const index_iface_browse_fields& fields, index_iface_time_t upper) const;
  int find_in_par_cache_by_guid(const index_iface_browse_fields& fields);  // takes cl_lock
  int find_child_with_path(const index_iface_cache* cache, const char* dir);
  int find_child_in_cache_by_path(const char* dir);  // takes cl_lock
  void rm_item_from_cache(index_iface_cache* cache, const char* key, index_iface_props* props);
  void delete_cached_items(index_iface_cache* cache);
  std::unique_ptr<index_iface_props> take_spare_record();  // null when none is kept; takes spare_mutex
  // A replayed record into cache: 0, or the code (ENOMEM when memory ran out) with cache as it was.
  int insert_props_to_cache(index_iface_cache* cache, const index_iface_props& props);
  // The same for a record the caller owns: the cache takes it over (record is then null) when it
  // becomes an entry; a record merged into a pending one gives up its texts, and stays the caller's.
  // May throw std::bad_alloc, leaving cache as it was.
  int replay_into_cache(index_iface_cache* cache, std::unique_ptr<index_iface_props>& record);
  void dump_cache(index_iface_cache* cache);

  // --- cache-first finds (lookup.cpp); take cl_lock for reading
  int find_props_in_cache_by_guid(const index_iface_browse_fields& fields, index_iface_props& out);
  int find_props_in_cache_by_path(const index_iface_browse_fields& fields, index_iface_props& out);
  int find_props_in_cache(const index_iface_browse_fields& fields, index_iface_props& out, bool by_path);

  // --- the namespace as the pending changes leave it (pending_view.cpp); callers hold cl_lock
  // What the pending changes of both generations say of one object for the query. A newest current
  // record of an invalid kind says nothing (out is empty), so the index server is asked.
  void pending_of(const char* object_guid, const index_iface_browse_fields& fields, index_iface_time_t upper,
                  pending_state& out);
  // The pending object that holds path for the query, live or deleted there by its newest change.
  bool pending_claim(const char* path, const index_iface_browse_fields& fields, index_iface_time_t upper,
                     pending_state& out);
  // Pending objects that the query sees as live children of dir, other than those in skip.
  void pending_children(const std::string& dir, const index_iface_browse_fields& fields, index_iface_time_t upper,
                        const std::vector<const index_iface_props*>& skip, std::vector<pending_state>& out);
  // The index server's record of an object made what the pending changes leave of it for the query.
  void lay_over(const pending_state& st, index_iface_props& answer, index_iface_time_t upper);
  path_histories path_views() const;
  bool has_pending() const;
  // The object's path and directory as the pending changes leave them, when they know them (for a
  // mutation: every change so far counts); *unknown, when given, tells whether they know no path at
  // all (rather than a deleted one). Throws std::bad_alloc when memory runs out.
  bool pending_place_now(const std::string& object_guid, std::string& path, std::string& parent,
                         bool* unknown = nullptr);
  // Remembers that object_guid moved from (old_path, old_parent) to (new_path, new_parent) at
  // ctime_sec, as the current change (change_seq); nothing when the path did not change. False when
  // memory ran out (nothing remembered).
  bool note_path_change(path_history* history, const std::string& object_guid, const std::string& old_path,
                        const std::string& new_path, const std::string& old_parent, const std::string& new_parent,
                        long long ctime_sec);
  // What an update that gives a path does to the item's place, as the pending changes know it.
  enum class update_place { none, same, moves, unplaced };
  // none: the update gives no path, or they have the item deleted; same: it stays where they have it;
  // moves: they have it at another path, which moved_from and from_dir then name; unplaced: they know
  // no path for it.
  // Throws std::bad_alloc when memory runs out.
  update_place update_moves(const index_iface_props& props, std::string& moved_from, std::string& from_dir);

  // --- find and browse front-ends (lookup.cpp); hold no lock across a remote search
  int find_by_guid_resolved(const index_iface_browse_fields& fields, index_iface_props& props);
  int find_by_path_resolved(const index_iface_browse_fields& fields, index_iface_props& props);
  int find_remote_by_guid(const index_iface_browse_fields& fields, const pending_state& st, index_iface_props& props);
  int find_remote_by_path(const index_iface_browse_fields& fields, index_iface_props& props);
  int find_server_holder(const index_iface_browse_fields& fields, const std::string& server_path,
                         index_iface_props& props);
  int browse_children(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items);
  int overlay_children(const index_iface_browse_fields& fields, std::list<index_iface_props*>& remote,
                       std::list<index_iface_props*>& items);

  // --- rename cache (index_iface_rename.cpp)
  int init_rename_cache();
  int add_to_rename_cache(const index_iface_props& props, const std::string& old_path);
  // Stores a rename made ahead (index_iface_rename.h): 0, or ENOMEM with both generations as they
  // were. A rename onto its own path stores and forgets nothing. Never throws.
  int add_to_rename_cache(rename_cache_entry& entry, const std::string& old_path);
  int delete_from_rename_cache(const index_iface_props& props);
  int was_path_renamed(const index_iface_browse_fields& fields);  // takes cl_lock

  // --- mutations (mutations.cpp, rename_item.cpp); called with cl_lock held for writing unless noted
  void notify_thread_if();
  int calc_throttle_delay();
  // The road add, update and delete share once their arguments are checked: record(delay) checks what the
  // record holds and records the change; the caller is throttled after a success. Never throws.
  template <typename Record>
  int commit_change(const char* function, Record record);
  // Without cl_lock, after a change is recorded with durability 1: waits until its journal line is
  // on disk; 0, or the errno of the failed sync (logged; changes are then refused). Never throws.
  int await_durable(const char* function);
  // Under cl_lock for writing, once a change is in the caches and the journal: counts it, wakes the
  // flush thread at the count (wake_thread) and sets the caller's throttle delay.
  void note_recorded(std::atomic<uint64_t>& counter, bool wake_thread, int& delay);
  // Each records one change under cl_lock for writing, which it takes, and sets the throttle delay
  // of a success. Each throws only std::bad_alloc, and only before anything has changed.
  int record_whole(const index_iface_props& props, index_iface_props::ops op, const char* function, int& delay);
  int record_update(const index_iface_props& props, const char* function, int& delay);
  int record_rename(const index_iface_props& props, const std::string& source_dir_guid, const std::string& old_path,
                    bool flush_now, const char* function, int& delay);
  // The changes of a rename made ahead; a failure takes back those already made. Never throws.
  int apply_rename(rename_change& change, const char* function);
  // Logs under function that memory ran out and the change is not recorded: ENOMEM.
  int out_of_memory(const char* function);
  // Inserts a new record (and, with_parent, its parent entry) into the current caches and appends its
  // line to the journal. On failure takes out what it inserted, frees rec and returns the code.
  int insert_and_journal(index_iface_props* rec, const thread_line& line, bool with_parent,
                         const char* function);
  void undo_insertion(index_iface_props* rec, bool parent_inserted);
  // Called without cl_lock: sleeps the throttle delay of a successful mutation and accounts it.
  void throttle_caller(int delay, const char* function);
  int check_accepting_changes(const char* function);
  // 0 when the object can take a change: initialized (else 5, before a successful init or after a
  // failed one) and not cleaned up (else 4). Lookups need only the first.
  int check_usable(const char* function);
  int check_initialized(const char* function);

  // --- the journal's append (mutations.cpp); under cl_lock for writing
  // A built line appended to the journal: 0, the failed write's errno, or ENOMEM when memory ran out
  // for its error; a failure refuses changes until settle_refusal. Never throws.
  int journal_append(const thread_line& line);
  // Takes the journal's last line, appended whole, off again; a journal that cannot be cut back
  // refuses changes until it is. Never throws.
  void take_back_line(const thread_line& line);

  // --- journals and replay (journal.cpp)
  // Opens the journal that follows the newest as the one appended to, and names it in name: 0, or
  // the code with the journal appended to before still open.
  int create_next_journal_file(std::string& name);
  int process_old_journal_files(const std::string& dir);
  int read_journal_file(index_iface_cache* cache, const std::string& name);
  int replay_lines(index_iface_cache* cache, const std::string& name, CZoFile& file, unsigned long long whole);
  // A replayed line goes in in two steps: its record is read (the line's len bytes, without its
  // newline, and its checks), a chunk of lines at a time and possibly on a worker thread, then it
  // is put into cache, in file order on the caller's thread, while the memory the insertions of the
  // next lines reach is fetched. Each 0 or the code; ENOMEM when memory runs out.
  struct replay_ahead;
  struct replay_refusal_note;
  struct replay_batch;
  int read_replay_line(const char* line, size_t len, replay_ahead& into, replay_refusal_note* note) const;
  void read_replay_batch(const line_chunk& chunk, replay_batch& into) const;
  int apply_replay_batch(index_iface_cache* cache, const std::string& name, replay_batch& batch);
  int apply_replay_line(index_iface_cache* cache, replay_ahead& line);
  // Fetches what the insertion of a line read ahead will reach step lines from now.
  void prefetch_replay(const index_iface_cache* cache, const replay_ahead& line, size_t step) const;
  // Deletes the oldest journal copies in dir beyond the newest keep (0: keeps every copy).
  static void prune_saved_journals(const std::string& dir, unsigned long keep);

  // --- flush thread and delivery (flush.cpp)
  // Wakes every wait_progress after a change of what they wait for.
  void note_progress();
  // Waits until done() holds or ms have passed; done() is read under progress_mutex.
  template <typename Done>
  void wait_progress(unsigned int ms, Done done) {
    std::unique_lock<std::mutex> hold(progress_mutex);
    progress_cv.wait_for(hold, std::chrono::milliseconds(ms), done);
  }
  int create_thread();
  void term_thread();
  int switch_cache();
  int flush_internal();  // deliver_old_generation, then wakes those who wait for its end
  int deliver_old_generation();
  CZoError write_collect_file();
  CZoError write_file_updates(collect_writer& out);
  CZoError write_file_non_updates(collect_writer& out);
  CZoError write_extents(collect_writer& out);
  void save_collect_file();
  void cleanup_prev_transaction();
  // Submission and wait for the written collect file; *refusal receives the index server's reason
  // when it read the generation and refused it (a failed status, not a transport failure).
  CZoError submit_collect_file(std::string* refusal);
  void retire_old_generation();     // after the index server has accepted the old generation
  // After the index server refused the old generation set_aside_after times in a row: its files go
  // to set_aside_dir and it is dropped like a delivered one. False (logged) when they cannot move.
  bool set_aside_old_generation();
  void drop_old_generation();  // empties the old caches and retires the old journal
  // flush() under hold: switches and delivers, or lets the flush thread deliver, until everything
  // recorded before the call is sent (0), an attempt begun after attempts_before failed, or the hook
  // file holds deliveries back (11).
  int deliver_until_sent(cl_hold& hold, uint64_t attempts_before);
  // init: delivers the replayed generations, setting aside one the index server refuses.
  int deliver_replayed();
  // Failure count, last_flush_ret, statistics, status text; set_aside: nothing is left to send again.
  void note_flush_result(int result, bool set_aside);
  // Under cl_lock for writing: makes a journal that refused an append whole again where it can (cut
  // back to its whole lines) and keeps reject_changes only for a cause that remains.
  void settle_refusal();

  // --- discovery (index_iface_discovery.cpp)
  int find_content_root_dir();
  int find_content_root_dir_from_kp();

  // --- remote search (index_iface_rksearch.cpp)
  int find_by_guid_rksearch(const index_iface_browse_fields& fields, index_iface_props& props);
  int find_by_path_rksearch(const index_iface_browse_fields& fields, index_iface_props& props);
  int browse_by_guid_rksearch(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items);
  int browse_by_path_rksearch(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items);
  int browse_file_extents_rksearch(const index_iface_browse_fields& fields,
                                   std::list<index_iface_props*>& items);
  int browse_extents_not_backedup_rksearch(std::list<index_iface_props*>& items);
  // One page of a find; decided: the objects whose newest version an earlier row of the find was.
  // confirm: each visible row is checked to be its object's newest version at the query's time.
  int find_common_rksearch(std::string& request, index_iface_props& props, int& count,
                           bool extent_mode, const index_iface_browse_fields& fields, index_iface_time_t upper,
                           bool keep_deleted, std::unordered_set<std::string>& decided, bool confirm);
  // 0 when found is the newest version of its object at the query's time, ENOENT when another one
  // was, or the code of the find that asks.
  int newest_version_then(const index_iface_browse_fields& fields, const index_iface_props& found);
  int browse_common_rksearch(Tz8ContentIndexing::RKSearchReq& req, std::list<index_iface_props*>& items,
                             int& count, bool extent_mode, const index_iface_browse_fields& fields,
                             index_iface_time_t upper, bool keep_deleted);
  int extract_results_rksearch(std::vector<Tz8ContentIndexing::GResultItem>::iterator item,
                               index_iface_props& props, bool extent_mode, const index_iface_browse_fields& fields,
                               index_iface_time_t upper, bool keep_deleted);
  // The common procedure of the six kinds above, and the fields their requests are built from.
  int run_find_rksearch(const rksearch_kind& kind, const index_iface_browse_fields& fields, index_iface_props& props);
  int run_browse_rksearch(const rksearch_kind& kind, const index_iface_browse_fields& fields,
                          std::list<index_iface_props*>& items);
  rksearch_context rksearch_ctx() const;
  rksearch_request_texts request_texts;  // the kinds' request texts for this share's context

  // Identity, configuration, what init discovers and the local paths: written by construction and
  // init before the flush thread does any work, and only read after that (no lock).

  // Identity and configuration.
  uint64_t job_id = 0;
  uint64_t subclient_id;
  uint64_t client_id = 0;
  std::string share_name;
  std::string share_suffix;
  bool has_share_suffix;  // the suffix argument was not null
  std::string index_root_dir;
  uint32_t flush_after_count;
  int64_t flush_after_seconds;
  bool caseSensitiveSearch;

  // Discovered by init.
  std::string search_url;
  int32_t cloud_id = 0;
  bool is_solr_cloud = false;
  std::string sync_user;
  std::string sync_folder = "/";
  index_iface_props* root_props = nullptr;  // owned

  // Local paths.
  std::string collect_dir;
  uint32_t journal_seq = 0;  // number of the newest journal; guarded by cl_lock after init
  std::string collect_file_path;
  std::string journal_save_dir;
  unsigned long journal_save_count = 100;  // setting Wexa/nJournalSaveCount; 0: keep every copy
  std::string no_flush_hook_file;  // setting Wexa/sNoFlushHookFile
  std::string set_aside_dir;       // below the save directory's root, whether copies are saved or not
  uint32_t set_aside_after = 3;    // setting Wexa/nSetAsideAfterRefusals, 1..5

  // The current generation (changes recorded since the last switch) and the old one (changes being
  // delivered, or none). The switch swaps the pointers; all guarded by cl_lock.
  generation generations[2];
  generation* cur = &generations[0];
  generation* old = &generations[1];
  uint64_t change_seq = 0;  // number of the last recorded (or replayed) change; guarded by cl_lock
  int32_t num_buckets = 0;  // of every item and parent cache; set by init
  // Records of emptied generations, kept (at most num_buckets) to be assigned new changes, so that
  // recording a change seldom allocates. Guarded by spare_mutex, which is taken alone or inside
  // cl_lock, never the other way round.
  std::mutex spare_mutex;
  std::vector<std::unique_ptr<index_iface_props>> spare_records;

  // Journal and flush control.
  journal_writer journal;  // the current journal's file; guarded by cl_lock
  // The thread, event and lock objects are created by init and released after the thread has
  // stopped; the flags are atomics, read and written without a lock.
  RKThread* flush_thread = nullptr;  // owned
  std::atomic<bool> thread_running{false};
  std::atomic<bool> thread_stop{false};
  RkEvent* flush_event = nullptr;  // owned
  std::atomic<bool> initialized{false};
  bool startup = true;  // guarded by cl_lock
  std::atomic<bool> stopping{false};
  // Set while changes are refused: for failed deliveries, a torn journal (it ends once the journal is
  // whole again, not only with a delivery) or a delivered journal left behind. Written under cl_lock,
  // read without it.
  std::atomic<bool> reject_changes{false};
  // A delivered journal that could neither be deleted nor renamed out of the journals' names: a start
  // would deliver it again and undo what was acknowledged after it, so changes are refused until it
  // is gone. Guarded by cl_lock.
  std::string retired_journal_left;
  std::atomic<uint32_t> flush_fail_count{0};  // written under cl_lock, read without it
  std::atomic<int32_t> last_flush_ret{0};     // written under cl_lock, read without it
  // Set while a delivery is held back by the hook file: the pending generation is then sent again at
  // every wake-up, and flush() gives up instead of waiting for it.
  std::atomic<bool> flush_held_by_hook{false};
  // Delivery attempts begun, and the number of the last one that failed: flush() gives up once an
  // attempt begun after its call has failed, instead of waiting for one that may never succeed.
  std::atomic<uint64_t> delivery_attempts{0};
  std::atomic<uint64_t> failed_attempt{0};
  std::atomic<uint64_t> set_aside_attempt{0};  // the attempt after which a generation was set aside
  // The index server's reason when the last attempt was refused for its content ("" otherwise), and
  // the refusals of the pending generation in a row. Touched by the one delivery that runs at a time.
  std::string last_refusal;
  uint32_t content_refusals = 0;
  RkComplexLock* cl_lock = nullptr;  // owned
  // Waits for the flush thread or a delivery to move on (thread_running, initialized, a finished
  // delivery attempt, stopping, the end of a flush() call) end when it does, not at the next poll;
  // each keeps its poll as an upper bound, so a wake-up that comes too early or not at all changes
  // no outcome. progress_mutex guards nothing but the wake-ups; taken alone.
  std::mutex progress_mutex;
  std::condition_variable progress_cv;
  std::atomic<uint64_t> attempts_finished{0};  // delivery attempts (flush_internal) ended
  std::atomic<uint32_t> flushes_running{0};    // calls of flush() not yet returned

  // Host services: created by init; each is safe for the threads that use it.
  CTesselCollectHandler* collect_handler = nullptr;  // owned
  CurlWrapperCache* curl_cache = nullptr;  // owned
  IdxBrowseClientCache browse_client_cache;

  // Counters, status, asynchronous browses.
  index_iface_stats stats;
  std::mutex status_mutex;
  std::string flush_status_msg;  // guarded by status_mutex
  std::string query_status_msg;  // guarded by status_mutex
  std::string set_aside_note;    // guarded by status_mutex; appended to the flush status text
  uint32_t num_async_browses = 0;  // no browse runs asynchronously: always 0
  std::atomic<bool> stop_async{false};
};

// The library's way from the public object to its state (tests use it through index_iface_peer).
struct iiface_access {
  static iiface_state* state(index_iface& i) { return i.state_.get(); }
};
