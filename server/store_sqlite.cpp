// The SQLite engine of the store: one database file in WAL mode.
//
// Thread-safe: one writer connection (writer_mutex_) applies collect files; searches run on a pool
// of reader connections, which WAL lets read beside the writer.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "store_apply.h"
#include "store_engines.h"
#include "store_sql.h"

namespace iiface_server {

namespace {

// ---------------------------------------------------------------------------------------------
// Connections and statements

struct Conn {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> stmts;  // prepared once per SQL text
  // The search statement of each query shape: a search neither builds its SQL nor hashes it.
  struct Search {
    BuiltQuery built;
    sqlite3_stmt* stmt;
  };
  std::unordered_map<std::string, Search> searches;  // by search_shape(); statements owned by stmts
  // A reader's read transaction, kept from one search to the next while nothing is written
  // (SqliteStore::run_search): begun at the store's write count snapshot_gen.
  bool in_snapshot = false;
  uint64_t snapshot_gen = 0;
  ~Conn() {
    for (auto& kv : stmts) sqlite3_finalize(kv.second);
    if (db) sqlite3_close(db);
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    auto it = stmts.find(sql);
    if (it != stmts.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
    stmts.emplace(sql, stmt);
    return stmt;
  }
  // The statement of q's shape, reset, and its binding order; null when it cannot be prepared.
  sqlite3_stmt* prepare_search(const StoreQuery& q, const BuiltQuery** built) {
    std::string shape = search_shape(q);
    auto it = searches.find(shape);
    if (it != searches.end()) {
      // Every parameter is bound again, so the old values need not be cleared.
      sqlite3_reset(it->second.stmt);
      *built = &it->second.built;
      return it->second.stmt;
    }
    BuiltQuery b = build_search(q, SqlDialect::kSqlite);
    sqlite3_stmt* stmt = prepare(b.sql);
    if (!stmt) return nullptr;
    *built = &searches.emplace(std::move(shape), Search{std::move(b), stmt}).first->second.built;
    return stmt;
  }
  std::string error() const { return sqlite3_errmsg(db); }
  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Ends the read transaction; false when one is still open.
  bool end_snapshot() {
    if (in_snapshot) exec("ROLLBACK");  // result not examined: whether one is left is asked below
    in_snapshot = false;
    return sqlite3_get_autocommit(db) != 0;
  }
  // Ends a read transaction not begun at write count gen; false when one is still open.
  bool end_snapshot_unless(uint64_t gen) { return (in_snapshot && snapshot_gen == gen) || end_snapshot(); }
  // Keeps the read transaction of write count gen or begins one, unless a write is under way (gen is
  // odd); false when a stale one could not be ended.
  bool use_snapshot(uint64_t gen) {
    if (!end_snapshot_unless(gen)) return false;
    if (!in_snapshot && gen % 2 == 0 && exec("BEGIN")) {
      in_snapshot = true;
      snapshot_gen = gen;
    }
    return true;
  }
};

// A bound statement of a connection; resets on destruction so that its read lock ends.
class Query {
 public:
  Query(Conn* conn, const std::string& sql) : stmt_(conn->prepare(sql)) {}
  explicit Query(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Query() {
    if (stmt_) sqlite3_reset(stmt_);
  }
  bool ok() const { return stmt_ != nullptr; }
  Query& bind(int64_t v) {
    if (stmt_) sqlite3_bind_int64(stmt_, ++n_, v);
    return *this;
  }
  Query& bind(const std::string& v) {
    if (stmt_) sqlite3_bind_text(stmt_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Query& bind_null() {
    if (stmt_) sqlite3_bind_null(stmt_, ++n_);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  bool run() { return step() == SQLITE_DONE; }
  int64_t i(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string s(int col) const {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt_, col)) : "";
  }

 private:
  sqlite3_stmt* stmt_;
  int n_ = 0;
};

const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS items(
  id INTEGER PRIMARY KEY,
  subclient INTEGER NOT NULL,
  version_guid TEXT NOT NULL,
  object_guid TEXT NOT NULL,
  parent_guid TEXT NOT NULL DEFAULT '',
  leaf_name TEXT NOT NULL DEFAULT '',
  full_path TEXT NOT NULL DEFAULT '',
  dir_path TEXT,
  vtime INTEGER NOT NULL, vtime_sec INTEGER NOT NULL,
  data_type INTEGER NOT NULL DEFAULT 1, cistate INTEGER NOT NULL DEFAULT 1,
  mode INTEGER NOT NULL DEFAULT -1, size INTEGER NOT NULL DEFAULT -1,
  uid INTEGER NOT NULL DEFAULT -1, gid INTEGER NOT NULL DEFAULT -1,
  atime INTEGER NOT NULL DEFAULT -1, ctime INTEGER NOT NULL DEFAULT -1,
  mtime INTEGER NOT NULL DEFAULT -1, dtime INTEGER NOT NULL DEFAULT -1,
  extent_present INTEGER NOT NULL DEFAULT -1, extent_size INTEGER NOT NULL DEFAULT -1,
  is_extent INTEGER NOT NULL DEFAULT 0, extent_number INTEGER NOT NULL DEFAULT -1,
  afile_id INTEGER NOT NULL DEFAULT 0,
  link_target TEXT NOT NULL DEFAULT '', xattr TEXT NOT NULL DEFAULT '',
  custom TEXT NOT NULL DEFAULT '',
  UNIQUE(subclient, version_guid));
CREATE INDEX IF NOT EXISTS items_object ON items(subclient, object_guid, is_extent, vtime);
CREATE INDEX IF NOT EXISTS items_parent ON items(subclient, parent_guid);
DROP INDEX IF EXISTS items_path;
DROP INDEX IF EXISTS items_dir;
CREATE INDEX IF NOT EXISTS items_path_nc ON items(subclient, full_path COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS items_dir_nc ON items(subclient, dir_path COLLATE NOCASE);
DROP INDEX IF EXISTS items_afile;
CREATE INDEX IF NOT EXISTS items_unarchived ON items(subclient, afile_id) WHERE is_extent=1;
CREATE TABLE IF NOT EXISTS deliveries(seq INTEGER PRIMARY KEY, subclient INTEGER NOT NULL, key TEXT NOT NULL,
  UNIQUE(subclient, key));
)SQL";

// The rows of one subclient, a statement for each read or write, in the writer's transaction.
class SqliteRows : public StoreRows {
 public:
  SqliteRows(Conn* conn, uint64_t sc) : c_(conn), sc_(static_cast<int64_t>(sc)) {}

  std::optional<Newest> newest(const std::string& object_guid) override {
    Query q(c_, "SELECT full_path, vtime, id FROM items WHERE subclient=? AND object_guid=? AND is_extent=0"
                " ORDER BY vtime DESC, id DESC LIMIT 1");
    q.bind(sc_).bind(object_guid);
    if (q.step() != SQLITE_ROW) return std::nullopt;
    return Newest{q.s(0), q.i(1), q.i(2)};
  }
  bool has_pathless() override {
    Query q(c_, "SELECT 1 FROM items WHERE subclient=? AND full_path=? COLLATE NOCASE LIMIT 1");
    q.bind(sc_).bind(std::string());
    return q.step() == SQLITE_ROW;
  }
  std::optional<Found> version(const std::string& version_guid) override {
    Query q(c_, std::string("SELECT ") + kItemColumns + " FROM items WHERE subclient=? AND version_guid=?");
    q.bind(sc_).bind(version_guid);
    return fetch(&q);
  }
  std::optional<Found> version_head(const std::string& version_guid) override {
    Query q(c_, "SELECT id, is_extent, leaf_name, full_path FROM items WHERE subclient=? AND version_guid=?");
    q.bind(sc_).bind(version_guid);
    if (q.step() != SQLITE_ROW) return std::nullopt;
    Found f;
    f.id = q.i(0);
    f.item.is_extent = q.i(1);
    f.item.leaf_name = q.s(2);
    f.item.full_path = q.s(3);
    return f;
  }
  std::optional<Found> newest_of(const std::string& object_guid, bool extent,
                                 std::optional<int64_t> extent_number) override {
    std::string sql = std::string("SELECT ") + kItemColumns + " FROM items WHERE subclient=? AND object_guid=?";
    const char* order = " ORDER BY vtime DESC, id DESC LIMIT 1";
    if (extent && extent_number) {
      Query q(c_, sql + " AND is_extent=1 AND extent_number=?" + order);
      q.bind(sc_).bind(object_guid).bind(*extent_number);
      return fetch(&q);
    }
    Query q(c_, sql + " AND is_extent=?" + order);
    q.bind(sc_).bind(object_guid).bind(extent ? 1 : 0);
    return fetch(&q);
  }
  bool write(const StoredItem& it, int64_t id, const std::string& full, const std::optional<std::string>& dir,
             int64_t* new_id) override {
    if (id < 0) return insert(it, full, dir, new_id, false) == 1;
    Query q(c_, "UPDATE items SET subclient=?, object_guid=?, version_guid=?, parent_guid=?,"
                " leaf_name=?, full_path=?, dir_path=?, vtime=?, vtime_sec=?, data_type=?,"
                " cistate=?, mode=?, size=?, uid=?, gid=?, atime=?, ctime=?, mtime=?, dtime=?,"
                " extent_present=?, extent_size=?, is_extent=?, extent_number=?, afile_id=?,"
                " link_target=?, xattr=?, custom=? WHERE id=?");
    bind_item(&q, it, full, dir);
    q.bind(id);
    if (!q.run()) return false;
    *new_id = id;
    return true;
  }
  // The unique index of versions is looked up by the insert anyway: a held version makes it do nothing.
  int write_new(const StoredItem& it, const std::string& full, const std::optional<std::string>& dir,
                int64_t* new_id) override {
    return insert(it, full, dir, new_id, true);
  }
  bool set_extent_paths(const std::string& object_guid, const std::string& path) override {
    Query q(c_, "UPDATE items SET full_path=? WHERE subclient=? AND object_guid=? AND is_extent=1");
    q.bind(path).bind(sc_).bind(object_guid);
    return q.run();
  }
  bool children(const std::string& parent_guid, std::vector<Child>* out) override {
    Query q(c_, "SELECT id, object_guid, leaf_name, full_path FROM items"
                " WHERE subclient=? AND parent_guid=? AND is_extent=0");
    q.bind(sc_).bind(parent_guid);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) out->push_back({q.i(0), q.s(1), q.s(2), q.s(3)});
    return rc == SQLITE_DONE;
  }
  bool set_paths(const std::vector<PathChange>& changes) override {
    for (const PathChange& ch : changes) {
      Query u(c_, "UPDATE items SET full_path=?, dir_path=? WHERE id=?");
      u.bind(std::get<1>(ch));
      if (std::get<2>(ch)) u.bind(*std::get<2>(ch)); else u.bind_null();
      u.bind(std::get<0>(ch));
      if (!u.run()) return false;
    }
    return true;
  }
  std::string error() override { return c_->error(); }

 private:
  // A new row, its id in *new_id: 1 when inserted, 0 when unless_held and the version is held, -1 on
  // failure.
  int insert(const StoredItem& it, const std::string& full, const std::optional<std::string>& dir, int64_t* new_id,
             bool unless_held) {
    static const std::string insert =
        "INSERT INTO items(subclient, object_guid, version_guid, parent_guid, leaf_name,"
        " full_path, dir_path, vtime, vtime_sec, data_type, cistate, mode, size, uid, gid,"
        " atime, ctime, mtime, dtime, extent_present, extent_size, is_extent,"
        " extent_number, afile_id, link_target, xattr, custom)"
        " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    static const std::string insert_unless_held = insert + " ON CONFLICT(subclient, version_guid) DO NOTHING";
    Query q(c_, unless_held ? insert_unless_held : insert);
    bind_item(&q, it, full, dir);
    if (!q.run()) return -1;
    if (sqlite3_changes(c_->db) == 0) return 0;
    *new_id = sqlite3_last_insert_rowid(c_->db);
    return 1;
  }
  // The columns of a write, in the order of kItemColumns without the id.
  void bind_item(Query* q, const StoredItem& it, const std::string& full, const std::optional<std::string>& dir) {
    q->bind(sc_).bind(it.object_guid).bind(it.version_guid).bind(it.parent_guid).bind(it.leaf_name);
    q->bind(full);
    if (dir) q->bind(*dir); else q->bind_null();
    for (int64_t n : {it.vtime, it.vtime_sec, it.data_type, it.cistate, it.mode, it.size, it.uid,
                      it.gid, it.atime, it.ctime, it.mtime, it.dtime, it.extent_present,
                      it.extent_size, it.is_extent, it.extent_number, it.afile_id})
      q->bind(n);
    q->bind(it.link_target).bind(it.xattr).bind(encode_props(it.custom_props));
  }
  std::optional<Found> fetch(Query* q) {
    if (q->step() != SQLITE_ROW) return std::nullopt;
    return Found{q->i(0), item_from(*q)};
  }

  Conn* c_;
  int64_t sc_;
};

// The writer checkpoints the write-ahead log itself when it holds this many pages (64 MiB of 4 KiB
// pages); short of it, the Checkpointer does in the background.
constexpr int kCheckpointPages = 16384;

std::unique_ptr<Conn> open_conn(const std::string& path, bool create, bool durable, std::string* error) {
  auto conn = std::make_unique<Conn>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &conn->db, flags, nullptr) != SQLITE_OK) {
    *error = "cannot open [" + path + "]: " + (conn->db ? conn->error() : "out of memory");
    return nullptr;
  }
  sqlite3_busy_timeout(conn->db, 10000);
  // In WAL mode FULL syncs the log at every commit; NORMAL only at checkpoints.
  const char* sync = durable ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;";
  // GUIDs are random, so a collect file of a thousand lines dirties a page of every GUID index per
  // line. Checkpointing at SQLite's default of 1000 log pages copies those pages back after nearly
  // every transaction; at kCheckpointPages a page changed by many transactions is copied back once.
  const std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA cache_size=-16384; ") + sync +
                            " PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointPages) + ";";
  if (!conn->exec(setup.c_str())) {
    *error = "cannot set up [" + path + "]: " + conn->error();
    return nullptr;
  }
  return conn;
}

// ---------------------------------------------------------------------------------------------
// Checkpoints

// Copies the write-ahead log back into the database on a thread and a connection of its own, so
// that neither the writer nor the store's close does all of it: SQLite's own checkpoint runs in the
// commit that fills the log (a stall of a tenth of a second at 64 MiB) and at the close of the last
// connection (most of the time a short-lived server takes to stop). The writer's commit hook tells
// it the log's length; should it fall behind until the log holds kCheckpointPages, the writer
// checkpoints in its commit as before. A passive checkpoint neither waits for nor blocks the writer
// or the readers; the writer starts the log again from its beginning once all of it is copied back.
class Checkpointer {
 public:
  // The log is copied back in the background once it holds this many pages (16 MiB of 4 KiB).
  static constexpr int kBackgroundPages = 4096;

  explicit Checkpointer(std::unique_ptr<Conn> conn) : conn_(std::move(conn)), thread_([this] { run(); }) {}
  ~Checkpointer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  // Takes over the writer's checkpoints (its commit hook); the writer outlives this object.
  void serve(sqlite3* writer) { sqlite3_wal_hook(writer, &Checkpointer::committed, this); }

 private:
  static int committed(void* self, sqlite3* writer, const char* db_name, int pages) {
    if (pages >= kCheckpointPages) {
      // Result not examined: a checkpoint that cannot finish now is done at a later commit.
      sqlite3_wal_checkpoint_v2(writer, db_name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kBackgroundPages) {
      auto* c = static_cast<Checkpointer*>(self);
      {
        std::lock_guard<std::mutex> lock(c->mu_);
        c->due_ = true;
      }
      c->cv_.notify_one();
    }
    return SQLITE_OK;
  }
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return due_ || stop_; });
      if (stop_) return;
      due_ = false;
      lock.unlock();
      // Result not examined: busy only while the writer checkpoints itself, which does the same work.
      sqlite3_wal_checkpoint_v2(conn_->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }

  std::unique_ptr<Conn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false, stop_ = false;  // guarded by mu_
  std::thread thread_;               // last: started once the rest is
};


// Records the delivery key in the open transaction: 1 when new, 0 when the subclient has it
// already, -1 on failure. Only the newest Store::kDeliveriesKept keys are kept.
int record_delivery(Conn* c, uint64_t subclient, const std::string& key) {
  const auto sc = static_cast<int64_t>(subclient);
  Query ins(c, "INSERT INTO deliveries(subclient, key) VALUES(?, ?) ON CONFLICT(subclient, key) DO NOTHING");
  ins.bind(sc).bind(key);
  if (!ins.run()) return -1;
  if (sqlite3_changes(c->db) == 0) return 0;
  Query trim(c, "DELETE FROM deliveries WHERE subclient=? AND seq NOT IN"
                " (SELECT seq FROM deliveries WHERE subclient=? ORDER BY seq DESC LIMIT ?)");
  trim.bind(sc).bind(sc).bind(static_cast<int64_t>(Store::kDeliveriesKept));
  return trim.run() ? 1 : -1;
}

class SqliteStore : public Store {
 public:
  SqliteStore(std::string path, bool durable) : path_(std::move(path)), durable_(durable) {}
  std::string open();

  std::string ensure_root(uint64_t subclient, const std::string& sync_folder) override;
  std::string apply_collect(uint64_t subclient, std::string_view content, uint64_t* lines, const std::string& key,
                            bool* repeated) override;
  uint64_t disk_bytes() override;
  std::string search(const StoreQuery& query, std::vector<StoredItem>* out) override;
  std::string query_plan(const StoreQuery& query) override;
  std::vector<StoredItem> items(uint64_t subclient) override;
  bool set_archive_file(uint64_t subclient, const std::string& version_guid, int64_t afile_id) override;

 private:
  std::unique_ptr<Conn> take_reader(std::string* error);
  void give_reader(std::unique_ptr<Conn> conn);
  std::string run_search(const StoreQuery& query, std::vector<StoredItem>* out);

  // Moves write_gen_ on when a write begins and again when it has ended, whatever its outcome.
  struct write_scope {
    SqliteStore& store;
    explicit write_scope(SqliteStore& s) : store(s) { s.write_begins(); }
    ~write_scope() { ++store.write_gen_; }
  };
  void write_begins();

  // The whole ordered results of the last searches that asked for a later page, each with the store
  // state it was computed in (write_gen_): the later pages of a browse come from it instead of
  // sorting every child again for each page. Guarded by pages_mutex_.
  struct whole_result {
    std::string key;  // the statement and its bindings, without the page
    uint64_t gen = 0;
    std::vector<StoredItem> rows;
  };
  std::mutex pages_mutex_;
  std::deque<whole_result> pages_;
  // Counts writes: moved on before and after every write, so that a result computed while one ran
  // is never taken for the state after it.
  std::atomic<uint64_t> write_gen_{0};

  const std::string path_;
  const bool durable_;  // commits synced (synchronous=FULL)
  std::mutex writer_mutex_;
  std::unique_ptr<Conn> writer_;  // guarded by writer_mutex_
  std::unique_ptr<Checkpointer> checkpointer_;  // stopped before the writer closes
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Conn>> readers_;  // idle reader connections; guarded by readers_mutex_
};

constexpr size_t kWholeResultsKept = 4;

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path, bool durable, std::string* error) {
  // SQLite counts every allocation under a process-wide mutex unless told not to, which cost the
  // ingest a sixth of its time and every search's allocations too; nothing here reads the counts.
  // Only a process that has not used SQLite yet can be told, so a later store finds it done or keeps
  // the counts.
  static const int no_memory_counts = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)no_memory_counts;
  auto store = std::make_unique<SqliteStore>(path, durable);
  *error = store->open();
  if (!error->empty()) return nullptr;
  return store;
}

std::string SqliteStore::open() {
  std::string error;
  writer_ = open_conn(path_, true, durable_, &error);
  if (!writer_) return error;
  if (!writer_->exec(kSchema)) return "cannot create the schema in [" + path_ + "]: " + writer_->error();
  std::unique_ptr<Conn> conn = open_conn(path_, false, durable_, &error);
  if (!conn) return error;
  checkpointer_ = std::make_unique<Checkpointer>(std::move(conn));
  checkpointer_->serve(writer_->db);
  return "";
}

std::string SqliteStore::ensure_root(uint64_t subclient, const std::string& sync_folder) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  write_scope writing(*this);
  Conn* c = writer_.get();
  auto sc = static_cast<int64_t>(subclient);
  std::string leaf = sync_folder.size() > 1 ? sync_folder.substr(1) : "";
  Query q(c, "INSERT INTO items(subclient, object_guid, version_guid, leaf_name, full_path, vtime,"
             " vtime_sec, data_type, mode) VALUES(?,?,?,?,?,0,0,4,16877)"
             " ON CONFLICT(subclient, version_guid) DO UPDATE SET leaf_name=excluded.leaf_name,"
             " full_path=excluded.full_path");
  q.bind(sc).bind(root_guid(subclient)).bind(root_version_guid(subclient)).bind(leaf).bind(sync_folder);
  std::string err;
  if (!c->exec("BEGIN IMMEDIATE")) err = "cannot begin: " + c->error();
  if (err.empty() && !q.run()) err = "cannot create the root: " + c->error();
  if (err.empty()) {
    SqliteRows rows(c, subclient);
    err = Applier(&rows, subclient).root_moved(sync_folder);
  }
  if (err.empty() && !c->exec("COMMIT")) err = "cannot commit: " + c->error();
  if (err.empty()) return "";
  c->exec("ROLLBACK");  // result not examined: a failed rollback leaves nothing behind
  return "subclient " + std::to_string(subclient) + ": " + err;
}

std::string SqliteStore::apply_collect(uint64_t subclient, std::string_view content, uint64_t* lines,
                                       const std::string& key, bool* repeated) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  write_scope writing(*this);
  Conn* c = writer_.get();
  if (repeated) *repeated = false;
  if (!c->exec("BEGIN IMMEDIATE")) return "cannot begin: " + c->error();
  std::string err;
  uint64_t applied = 0;
  int recorded = key.empty() ? 1 : record_delivery(c, subclient, key);
  if (recorded < 0) err = "cannot record the delivery: " + c->error();
  if (recorded > 0) {
    SqliteRows rows(c, subclient);
    Applier applier(&rows, subclient);
    err = apply_lines(&applier, content, &applied);
  }
  if (err.empty() && !c->exec("COMMIT")) err = "cannot commit: " + c->error();
  if (!err.empty()) c->exec("ROLLBACK");  // result not examined: a failed rollback leaves nothing
  if (err.empty() && lines) *lines = applied;
  if (err.empty() && recorded == 0 && repeated) *repeated = true;
  return err;
}

uint64_t SqliteStore::disk_bytes() {
  uint64_t total = 0;
  for (const std::string& file : {path_, path_ + "-wal"}) {
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

std::unique_ptr<Conn> SqliteStore::take_reader(std::string* error) {
  {
    std::lock_guard<std::mutex> lock(readers_mutex_);
    if (!readers_.empty()) {
      auto conn = std::move(readers_.back());
      readers_.pop_back();
      return conn;
    }
  }
  return open_conn(path_, false, false, error);  // readers write nothing
}

// An idle reader holds no snapshot older than the last write: one given back after a write began ends
// its own, and a write ends those of the readers idle when it begins (write_begins). A reader whose
// transaction cannot be ended is closed, which ends it.
void SqliteStore::give_reader(std::unique_ptr<Conn> conn) {
  std::lock_guard<std::mutex> lock(readers_mutex_);
  if (conn->end_snapshot_unless(write_gen_.load())) readers_.push_back(std::move(conn));
}

// No idle reader keeps the log from being checkpointed past the snapshot it holds.
void SqliteStore::write_begins() {
  const uint64_t gen = ++write_gen_;
  std::lock_guard<std::mutex> lock(readers_mutex_);
  readers_.erase(std::remove_if(readers_.begin(), readers_.end(),
                                [gen](const std::unique_ptr<Conn>& c) { return !c->end_snapshot_unless(gen); }),
                 readers_.end());
}


// A first page is searched as asked (a find wants one row). A later page is cut from the whole
// ordered result, computed once per store state: the answer is the same, but a browse of n children
// no longer sorts all n for each of its n / rows pages.
std::string SqliteStore::search(const StoreQuery& query, std::vector<StoredItem>* out) {
  if (query.start <= 0) return run_search(query, out);
  StoreQuery whole = query;
  whole.start = 0;
  whole.rows = -1;  // no limit
  const std::string key = whole_key(whole);
  const uint64_t gen = write_gen_.load();
  {
    std::lock_guard<std::mutex> lock(pages_mutex_);
    for (const whole_result& r : pages_)
      if (r.gen == gen && r.key == key) {
        take_page(r.rows, query.start, query.rows, out);
        return "";
      }
  }
  whole_result r{key, gen, {}};
  if (std::string err = run_search(whole, &r.rows); !err.empty()) return err;
  take_page(r.rows, query.start, query.rows, out);
  std::lock_guard<std::mutex> lock(pages_mutex_);
  pages_.push_front(std::move(r));
  if (pages_.size() > kWholeResultsKept) pages_.pop_back();
  return "";
}

// Searches share a reader's read transaction while nothing is written: beginning and ending one for
// each search cost two file-lock system calls and the pager's checks, about a sixth of a find's time.
// A snapshot serves only while the store's write count is the one it began at (and no write was under
// way then), so that a search still sees every write that ended before it began.
std::string SqliteStore::run_search(const StoreQuery& query, std::vector<StoredItem>* out) {
  std::string err;
  std::unique_ptr<Conn> conn = take_reader(&err);
  if (!conn) return err;
  if (!conn->use_snapshot(write_gen_.load())) return "search failed: a read transaction could not be ended";
  {
    const BuiltQuery* b = nullptr;
    Query q(conn->prepare_search(query, &b));
    if (!q.ok()) {
      err = "search statement refused: " + conn->error();
    } else {
      b->bind_all(query, q);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) out->push_back(item_from(q));
      if (rc != SQLITE_DONE) err = "search failed: " + conn->error();
    }
  }
  if (!err.empty()) conn->end_snapshot();  // result not examined: give_reader closes a reader left in one
  give_reader(std::move(conn));
  return err;
}

std::string SqliteStore::query_plan(const StoreQuery& query) {
  std::string err, plan;
  std::unique_ptr<Conn> conn = take_reader(&err);
  if (!conn) return "";
  BuiltQuery b = build_search(query, SqlDialect::kSqlite);
  {
    Query q(conn.get(), "EXPLAIN QUERY PLAN " + b.sql);
    if (q.ok()) {
      b.bind_all(query, q);
      while (q.step() == SQLITE_ROW) plan += q.s(3) + "\n";
    }
  }
  give_reader(std::move(conn));
  return plan;
}

std::vector<StoredItem> SqliteStore::items(uint64_t subclient) {
  std::vector<StoredItem> out;
  std::lock_guard<std::mutex> lock(writer_mutex_);
  Query q(writer_.get(), std::string("SELECT ") + kItemColumns + " FROM items WHERE subclient=? ORDER BY id");
  q.bind(static_cast<int64_t>(subclient));
  while (q.step() == SQLITE_ROW) out.push_back(item_from(q));
  return out;
}

bool SqliteStore::set_archive_file(uint64_t subclient, const std::string& version_guid, int64_t afile_id) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  write_scope writing(*this);
  Query q(writer_.get(), "UPDATE items SET afile_id=? WHERE subclient=? AND version_guid=? AND is_extent=1");
  q.bind(afile_id).bind(static_cast<int64_t>(subclient)).bind(version_guid);
  return q.run() && sqlite3_changes(writer_->db) > 0;
}

}  // namespace iiface_server
