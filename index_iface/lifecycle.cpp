// The interface object's state through its life: construction, init, the release of a failed init,
// cleanup and destruction; the cache allocation; the counters and status texts; the small record types.
#include "iiface_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "app_config.h"
#include "collect_handler.h"
#include "curl_pool.h"
#include "host_config.h"
#include "index_iface_discovery.h"
#include "index_iface_perf.h"
#include "log_writer.h"
#include "platform_info.h"
#include "rk_sync.h"
#include "set_aside.h"
#include "text_util.h"
#include "zo_file.h"

namespace {

const char kInitFn[] = "int index_iface::init()";
const char kNoFlushHookDefault[] = "/tmp/INDEX_IFACE_NO_FLUSH_HOOK";

// Logs an init failure and returns its code from the calling step.
#define INIT_FAIL(code, ...)              \
  do {                                    \
    ZO_LOG(-1, kInitFn, __VA_ARGS__);     \
    return (code);                        \
  } while (0)

// Host objects are created without letting an exception out: a failure to construct is null.
template <typename T, typename... Args>
T* try_new(Args&&... args) {
  try {
    return new T(std::forward<Args>(args)...);
  } catch (...) {
    return nullptr;
  }
}

template <typename T>
void destroy(T*& p) {
  delete p;
  p = nullptr;
}

// A name that joins the collect directory must keep it directly below the index root: cleanup
// removes that directory with everything in it.
bool is_plain_name(const std::string& name) {
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

bool collect_dir_is_own(const std::string& share, bool has_suffix, const std::string& suffix) {
  return !share.empty() && is_plain_name(share) && (!has_suffix || is_plain_name(suffix));
}

// The index root holds every share's collect directory, which cleanup removes whole: it must be an
// absolute path that is not the file system's root.
bool is_index_root(const std::string& dir) {
  return !dir.empty() && dir[0] == '/' && dir.find_first_not_of('/') != std::string::npos;
}

}  // namespace

// ---- record types

index_iface_browse_fields::index_iface_browse_fields() {
  // Host stamps are 100 ns ticks since 1601; a clear stamp converts to the epoch.
  const long long kEpochTicks = 116444736000000000LL;
  const long long ticks = static_cast<long long>(CTimeStamp::Now());
  long long sec = ticks ? (ticks - kEpochTicks) / 10000000LL : 0;  // truncating, also before the epoch
  long long ns = ticks ? (ticks % 10000000LL) * 100LL : 0;
  real_before_time = index_iface_sec_to_ns(sec) + ns;
}

void index_iface_stats::clear() {
  for (std::atomic<uint64_t>* c : {&adds, &updates, &deletes, &renames, &finds, &browse_extents, &browse_children,
                                   &flush_successes, &flush_fails, &delay_ms, &generations_set_aside})
    c->store(0);
}

// ---- construction and teardown

iiface_state::iiface_state(args& a)
    : subclient_id(a.subclient_id),
      share_name(a.share_name ? a.share_name : ""),
      share_suffix(a.share_suffix ? a.share_suffix : ""),
      has_share_suffix(a.share_suffix != nullptr),
      index_root_dir(a.index_root_dir ? a.index_root_dir : ""),
      flush_after_count(a.flush_after_count),
      flush_after_seconds(a.flush_after_seconds),
      caseSensitiveSearch(a.caseSensitiveSearch) {
  collect_dir = index_root_dir + "/" + share_name;
  if (has_share_suffix) collect_dir += "-" + share_suffix;
  journal_save_dir = index_root_dir + ".bkp";
  no_flush_hook_file = kNoFlushHookDefault;
  ZO_LOG(1, "index_iface::index_iface(index_iface::args&)", "INDEX_IFACE: Info: caseSensitiveSearch [%d]",
         caseSensitiveSearch ? 1 : 0);
}

iiface_state::~iiface_state() {
  release_init_objects();
  index_iface_log_perf_counters("index_iface::~index_iface()");
}

// The flush thread is stopped before anything it uses goes; releasing what was never created does
// nothing, so this serves a failed init and the destructor alike.
void iiface_state::release_init_objects() {
  term_thread();
  destroy(flush_thread);
  journal.close();
  destroy(cl_lock);
  destroy(flush_event);
  free_caches();
  destroy(curl_cache);
  destroy(collect_handler);
  destroy(root_props);
}

void iiface_state::cleanup() {
  stopping = true;
  note_progress();
  // Calls of flush() see stopping at their next pass and return 4; they are given 2000 ms for it.
  wait_progress(2000, [this] { return flushes_running == 0; });
  term_thread();
  if (!is_index_root(index_root_dir) || !collect_dir_is_own(share_name, has_share_suffix, share_suffix)) {
    ZO_LOG(-1, "void index_iface::cleanup()",
           "INDEX_IFACE: Error: collect dir [%s] is not a share directory below [%s]; not removing it.",
           collect_dir.c_str(), index_root_dir.c_str());
    return;
  }
  CZoDirectory::Remove(collect_dir.c_str(), true, true);  // result deliberately not examined
}

int iiface_state::check_initialized(const char* fn) {
  // cl_lock exists from a successful init (or the part of one that runs its first flush) on.
  if (cl_lock != nullptr) return 0;
  ZO_LOG(-1, fn, "INDEX_IFACE: Error: the interface is not initialized; call init() first.");
  return EIO;
}

int iiface_state::check_usable(const char* fn) {
  if (int r = check_initialized(fn)) return r;
  if (stopping) {
    ZO_LOG(-1, fn, "INDEX_IFACE: Error: cleanup has run; the share records no more changes.");
    return EINTR;
  }
  return 0;
}

unsigned int iiface_state::get_num_async_browses() { return num_async_browses; }

void iiface_state::stop_async_browses() { stop_async = true; }

// ---- init

struct iiface_state::init_context {
  std::unique_ptr<ApplicationId> app_id;
  std::unique_ptr<RKClient> rk_client;
  const char* machine = nullptr;  // owned by the settings object
  int web_server_client_id = 0;
  std::string web_server_host_name;
  std::string webserver_url;
  std::string jobresults_dir;
  std::string mangled_host_name;
};

int iiface_state::init() {
  if (initialized) return 0;
  {
    std::lock_guard<std::mutex> hold(status_mutex);
    query_status_msg = "waiting";
    flush_status_msg = query_status_msg;
  }
  int r = init_attempt();
  if (r != 0) {
    release_init_objects();
    return r;
  }
  initialized = true;
  note_progress();  // the flush thread waits for it
  return 0;
}

int iiface_state::init_attempt() {
  root_props = new (std::nothrow) index_iface_props();
  if (root_props == nullptr) INIT_FAIL(ENOMEM, "INDEX_IFACE: Error: could not allocate memory for index_iface_props.");
  if (subclient_id == 0)
    INIT_FAIL(EINVAL, "INDEX_IFACE: Error: subclient_id value [%lu] is invalid.", static_cast<unsigned long>(subclient_id));
  if (int r = check_share_args()) return r;
  // The host configuration is read here, not when the library is loaded: a file server may write it
  // or point INDEX_IFACE_HOST_CONFIG at it at any time before init.
  std::string config_error;
  if (int r = host_config::ReadForInit(&config_error)) INIT_FAIL(r, "INDEX_IFACE: Error: %s.", config_error.c_str());
  RKPlatformInfo settings;
  settings.setFocus(RKPI_Focus::getFocus());
  init_perf(settings);
  idx_iface_perf_timer timer("index_iface::init()", IDX_PERF_INIT);
  init_context ctx;
  int r = init_lookups(settings, ctx);
  if (r == 0) r = init_services(ctx);
  if (r == 0) r = init_local(settings);
  return r;
}

// The construction record's share and index root, which need no configuration.
int iiface_state::check_share_args() {
  if (share_name.empty()) INIT_FAIL(EINVAL, "INDEX_IFACE: Error: share_name cannot be an empty string.");
  if (!collect_dir_is_own(share_name, has_share_suffix, share_suffix))
    INIT_FAIL(EINVAL,
              "INDEX_IFACE: Error: share_name [%s] and share_suffix [%s] must not contain '/' or be \".\" or \"..\".",
              share_name.c_str(), share_suffix.c_str());
  if (!is_index_root(index_root_dir))
    INIT_FAIL(EINVAL, "INDEX_IFACE: Error: index_root_dir [%s] must be an absolute path other than \"/\".",
              index_root_dir.c_str());
  return 0;
}

// Who the file server is and which index server serves it.
int iiface_state::init_lookups(RKPlatformInfo& settings, init_context& ctx) {
  unsigned long sc = static_cast<unsigned long>(subclient_id);
  if (flush_after_count == 0) flush_after_count = 1000;

  ctx.app_id.reset(try_new<ApplicationId>(2UL, sc));
  if (!ctx.app_id)
    INIT_FAIL(ENOMEM, "INDEX_IFACE: Error: could not allocate memory for ApplicationId, subclient_id [%lu]. Please check ApplicationMgr.log and AppMgrService.log on the KP.", sc);
  ApplicationClient* client = ctx.app_id->getClient(nullptr);
  if (client == nullptr)
    INIT_FAIL(EINVAL, "INDEX_IFACE: Error: could not get client from application_id. subclient_id [%lu]. Please check ApplicationMgr.log and AppMgrService.log on the KP", sc);
  unsigned long cid = 0;
  int r = client->getClientId(cid, 0);
  if (r != 0)
    INIT_FAIL(r, "INDEX_IFACE: Error: could not get client_id for subclient_id [%lu], ret [%d]. Please check ApplicationMgr.log and AppMgrService.log on the KP", sc, r);
  client_id = cid;

  ctx.machine = settings.getPhysicalMachine();
  if (ctx.machine == nullptr)
    INIT_FAIL(EINVAL, "INDEX_IFACE: Error: could not get the focus client name. Please check ApplicationMgr.log and AppMgrService.log on the KP");
  Subclient* subclient = ctx.app_id->getSubclient(nullptr);
  if (subclient == nullptr)
    INIT_FAIL(EINVAL, "INDEX_IFACE: Error: could not get subclient from application_id. Please check ApplicationMgr.log and AppMgrService.log on the KP");
  r = subclient->getTesselWebServerDetails(ctx.web_server_client_id, ctx.web_server_host_name, ctx.webserver_url, nullptr);
  if (r != 0)
    INIT_FAIL(r, "INDEX_IFACE: Error: could not get the index server address. Please check ApplicationMgr.log and AppMgrService.log on the KP");
  if (ctx.webserver_url.empty()) INIT_FAIL(EINVAL, "INDEX_IFACE: Error: could not get the index server address.");
  ZO_LOG(1, kInitFn, "INDEX_IFACE: web_server_client_id [%d] web_server_host_name [%s] webserver_url [%s].",
         ctx.web_server_client_id, ctx.web_server_host_name.c_str(), ctx.webserver_url.c_str());
  search_url = ctx.webserver_url + "RKWebService.svc/doWebSearch";

  // The outputs are written in place: what a failed attempt found stays until the next one.
  if (get_index_cloud_id(static_cast<int>(client_id), sync_user, cloud_id, is_solr_cloud) != 0)
    INIT_FAIL(EINVAL, "INDEX_IFACE: Error: could not get cloudId of the index server. WebServerClientId [%d] WebServerHostName [%s] WebServerURL [%s]. Please check ApplicationMgr.log and AppMgrService.log on the KP",
              ctx.web_server_client_id, ctx.web_server_host_name.c_str(), ctx.webserver_url.c_str());

  // The web server's client id is signed; the client lookup takes it sign-extended.
  ctx.rk_client.reset(try_new<RKClient>(static_cast<unsigned long long>(static_cast<long long>(ctx.web_server_client_id))));
  if (!ctx.rk_client)
    INIT_FAIL(ENOMEM, "INDEX_IFACE: Error: could not allocate memory for RKClient for the web_server_client_id [%d]. Please check ApplicationMgr.log and AppMgrService.log on the KP", ctx.web_server_client_id);
  r = ctx.rk_client->getJobResultsDir(ctx.jobresults_dir, 0);
  if (r != 0)
    INIT_FAIL(r, "INDEX_IFACE: Error: could not jobresults directory for the web server client. Please check ApplicationMgr.log and AppMgrService.log on the KP");
  r = ctx.rk_client->getMangledHostName(ctx.mangled_host_name, 0);
  if (r != 0)
    INIT_FAIL(r, "INDEX_IFACE: Error: could not get webserver mangled host name. Please check ApplicationMgr.log and AppMgrService.log on the KP");
  return 0;
}

// The channels to the index server, and where the share's content lies in its index.
int iiface_state::init_services(init_context& ctx) {
  collect_handler = try_new<CTesselCollectHandler>(job_id, static_cast<unsigned long>(subclient_id),
                                                   ctx.mangled_host_name, ctx.webserver_url, std::string(),
                                                   nullptr, static_cast<unsigned long>(client_id),
                                                   std::string(ctx.machine), ctx.jobresults_dir);
  if (collect_handler == nullptr) INIT_FAIL(ENOMEM, "INDEX_IFACE: Error: could not allocate memory for CTesselCollectHandler.");
  collect_handler->SetLogLevel(2);
  curl_cache = try_new<CurlWrapperCache>(75L);
  if (curl_cache == nullptr) INIT_FAIL(ENOMEM, "INDEX_IFACE: Error: could not allocate memory for CurlWrapperCache.");
  int r = find_content_root_dir();
  if (r != 0) INIT_FAIL(r, "INDEX_IFACE: Error: Failed to get sync folder.");
  ZO_LOG(1, kInitFn, "INDEX_IFACE: Info: Found sync_folder [%s] for share [%s].", sync_folder.c_str(),
         share_name.c_str());
  return 0;
}

// Caches, replay, flush machinery, the journal, and the first flush of whatever was replayed.
int iiface_state::init_local(RKPlatformInfo& settings) {
  if (alloc_caches() != 0) return 1;  // alloc_caches has logged the reason
  int r = init_collect_dir();
  if (r == 0) r = init_flush_objects();
  if (r == 0) r = init_journal(settings);
  if (r == 0) r = deliver_replayed();
  // Deliveries held by the hook file: the replayed changes stay durable in the journals and caches,
  // and the flush thread sends them once the file is gone.
  if (r == EAGAIN && flush_held_by_hook) r = 0;
  return r;
}

int iiface_state::init_collect_dir() {
  // The replay alone decides the journal state; a failed earlier attempt must not leave names behind
  // that no file backs any more. It may also have switched once already: the first switch after this
  // replay must again let a replayed old generation through, or this init's flush would wait for a
  // flush thread that does nothing until init has succeeded.
  cur->journal.clear();
  old->journal.clear();
  journal_seq = 0;
  startup = true;
  if (access(collect_dir.c_str(), R_OK | W_OK | X_OK) == 0) {
    ZO_LOG(1, kInitFn, "INDEX_IFACE: Info: Collect dir exists [%s]. Will process existing collect files if any..",
           collect_dir.c_str());
    return process_old_journal_files(collect_dir);
  }
  int access_errno = errno;
  if (access_errno != ENOENT)
    INIT_FAIL(-1, "INDEX_IFACE: Error: access [%s] failed with the error [%s].", collect_dir.c_str(),
              strerror(access_errno));
  CZoError err = CZoDirectory::Create(collect_dir.c_str(), true);
  if (err.IsError())
    INIT_FAIL(FXErrorUtil::GetErrNo(err), "INDEX_IFACE: Error: can not create directory [%s] [%s]",
              collect_dir.c_str(), err.AsString().c_str());
  return 0;
}

int iiface_state::init_flush_objects() {
  flush_event = try_new<RkEvent>(false);
  if (flush_event == nullptr) INIT_FAIL(ENOMEM, "INDEX_IFACE: Error: could not instantiate RkEvent.");
  cl_lock = try_new<RkComplexLock>();
  if (cl_lock == nullptr) INIT_FAIL(ENOMEM, "INDEX_IFACE: Error: could not instantiate RkComplexLock.");
  ZO_LOG(5, kInitFn, "cl_lock [%p]", static_cast<void*>(cl_lock));
  flush_thread = try_new<RKThread>();
  if (flush_thread == nullptr) INIT_FAIL(ENOMEM, "INDEX_IFACE: Error: could not instantiate RkThread.");
  int r = create_thread();
  return r;  // create_thread has logged a failure's reason
}

namespace {

// Refusals in a row for its content after which a generation is set aside. At most 5: the sixth
// failed delivery in a row refuses changes, and a refused generation should never come to that.
uint32_t set_aside_setting(RKPlatformInfo& settings) {
  unsigned long after = 3;
  if (settings.getNumber("Wexa", "nSetAsideAfterRefusals", &after) != 0) return 3;
  if (after >= 1 && after <= 5) return static_cast<uint32_t>(after);
  ZO_LOG(-1, kInitFn, "INDEX_IFACE: Warning: nSetAsideAfterRefusals [%lu] is outside 1..5; using [%d].", after,
         after == 0 ? 1 : 5);
  return after == 0 ? 1 : 5;
}

// 0: as fast as the disk's cache allows, a power loss may take the last changes; 1: a change is on
// disk before its call returns. Another value is read as 1, the safe side, and said so.
unsigned long durability_setting(RKPlatformInfo& settings) {
  unsigned long durability = 0;
  if (settings.getNumber("Wexa", "nDurability", &durability) != 0 || durability <= 1) return durability;
  ZO_LOG(-1, kInitFn, "INDEX_IFACE: Warning: nDurability [%lu] is neither 0 nor 1; using [1].", durability);
  return 1;
}

}  // namespace

int iiface_state::init_journal(RKPlatformInfo& settings) {
  // A replayed journal is reopened for appends, never created.
  constexpr int kReopenFlags = O_WRONLY | O_EXCL | O_APPEND;
  static_assert(kReopenFlags == 1153, "journal reopen flags as the host layer takes them");
  if (!journal.set_durable(durability_setting(settings) == 1))
    INIT_FAIL(ENOMEM, "INDEX_IFACE: Error: out of memory for the durable journal.");
  if (!cur->journal.empty()) {
    int r = journal.open(cur->journal, kReopenFlags);
    if (r != 0) INIT_FAIL(r, "INDEX_IFACE: Error: Failed to open existing journal file.");
  } else {
    int r = create_next_journal_file(cur->journal);
    if (r != 0) INIT_FAIL(r, "INDEX_IFACE: Error: Failed to create next journal file.");
  }
  collect_file_path = collect_dir;
  FXPath::Append(collect_file_path,
                 FXString::Format("%s_%lu_%lu_%llu.rkf", "wexa_index", static_cast<unsigned long>(subclient_id),
                                  static_cast<unsigned long>(client_id), static_cast<unsigned long long>(job_id)),
                 0);  // the join cannot fail for a non-empty name; its result is not examined
  unsigned long no_save = 0;
  settings.getNumber("Wexa", "nDisableJournalSave", &no_save);  // absent reads as 0
  unsigned long keep = 100;
  if (settings.getNumber("Wexa", "nJournalSaveCount", &keep) == 0) journal_save_count = keep;
  no_flush_hook_file = host_config::Get("Wexa", "sNoFlushHookFile", kNoFlushHookDefault);
  set_aside_after = set_aside_setting(settings);
  set_aside_dir = set_aside::folder_of(index_root_dir + ".bkp", collect_dir.substr(collect_dir.rfind('/') + 1));
  journal_save_dir = no_save != 0 ? std::string() : index_root_dir + ".bkp";
  if (!journal_save_dir.empty() && CZoDirectory::Create(journal_save_dir.c_str(), true).IsError()) {
    ZO_LOG(1, kInitFn, "INDEX_IFACE: INFO: Cannot create collect file save directory [%s]", journal_save_dir.c_str());
    journal_save_dir.clear();
  }
  return 0;
}

// ---- caches

namespace {

// A zero-filled bucket array, or null with errno set.
iiface_cache::item** alloc_buckets(int n) {
  if (n <= 0) {
    errno = ENOMEM;
    return nullptr;
  }
  return static_cast<iiface_cache::item**>(calloc(static_cast<size_t>(n), sizeof(iiface_cache::item*)));
}

}  // namespace

int iiface_state::alloc_caches() {
  num_buckets = calc_hash_buckets(static_cast<int32_t>(flush_after_count));
  struct {
    index_iface_cache* cache;
    const char* name;
  } const arrays[] = {{&generations[0].items, "cache1"}, {&generations[1].items, "cache2"},
                      {&generations[0].parents, "par_cache1"}, {&generations[1].parents, "par_cache2"}};
  for (const auto& a : arrays) {
    a.cache->buckets = alloc_buckets(num_buckets);
    a.cache->bucket_count = a.cache->buckets ? num_buckets : 0;
    if (a.cache->buckets == nullptr) {
      ZO_LOG(-1, "int index_iface::alloc_caches()",
             "INDEX_IFACE: Error: could not allocate memory for %s buckets, num_buckets [%d], size [%lu], error [%s].",
             a.name, num_buckets, static_cast<unsigned long>(sizeof(iiface_cache::item*)), strerror(errno));
      free_caches();
      return 1;
    }
  }
  cur = &generations[0];
  old = &generations[1];
  if (init_rename_cache() != 0) {
    free_caches();
    return 1;
  }
  return 0;
}

void iiface_state::free_caches() {
  for (generation& g : generations) {
    delete_cache_memory(&g.parents);
    delete_cache_memory(&g.items);
    generic_cache_del_cache(g.renames);
    g.renames = nullptr;
  }
}

void iiface_state::delete_cache_memory(index_iface_cache* c) {
  delete_cached_items(c);
  free(c->buckets);
  c->buckets = nullptr;
  c->bucket_count = 0;
}

// ---- counters and status

void iiface_state::get_counters(std::map<std::string, std::string>& out) {
  const std::pair<const char*, const std::atomic<uint64_t>*> table[] = {
      {"index.adds", &stats.adds},
      {"index.updates", &stats.updates},
      {"index.deletes", &stats.deletes},
      {"index.renames", &stats.renames},
      {"index.finds", &stats.finds},
      {"index.browse_extents", &stats.browse_extents},
      {"index.browse_children", &stats.browse_children},
      {"index.flush_successes", &stats.flush_successes},
      {"index.flush_fails", &stats.flush_fails},
      {"index.delay_ms", &stats.delay_ms},
      {"index.generations_set_aside", &stats.generations_set_aside}};
  for (const auto& row : table) out[row.first] = std::to_string(row.second->load());
}

void iiface_state::clear_counters() {
  stats.clear();
  idx_iface_perf_reset("PerfCtr");
}

std::string iiface_state::get_flush_status_msg() {
  std::lock_guard<std::mutex> hold(status_mutex);
  return flush_status_msg;
}

std::string iiface_state::get_query_status_msg() {
  std::lock_guard<std::mutex> hold(status_mutex);
  return query_status_msg;
}

void iiface_state::set_query_msg_success() {
  std::lock_guard<std::mutex> hold(status_mutex);
  query_status_msg = "operational";
}

void iiface_state::set_query_msg_failed() {
  std::lock_guard<std::mutex> hold(status_mutex);
  query_status_msg = "failed";
}
