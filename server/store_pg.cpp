// The PostgreSQL engine of the store: one database that several server processes share.
//
// A collect file is applied in one database transaction that holds the subclient's advisory lock,
// so that two processes never write one subclient's rows at once and a process that dies leaves
// nothing applied. The Applier works on a working set (PgRows): the rows the file's lines name are
// read in one statement per chunk of lines, the versions it writes are kept in memory and written
// by one COPY into a staging table and one INSERT ... ON CONFLICT per chunk, instead of a round
// trip per line. Searches are single statements, so each sees a collect file whole or not at all.
#include "store_engines.h"

#ifndef IIFACE_WITH_PG

namespace iiface_server {
std::unique_ptr<Store> open_pg_store(const std::string&, std::string* error) {
  *error = "this server was built without PostgreSQL (libpq) support";
  return nullptr;
}
}  // namespace iiface_server

#else

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "pg_conn.h"
#include "pg_schema.h"
#include "store_apply.h"
#include "store_sql.h"

namespace iiface_server {

namespace {

constexpr size_t kChunkLines = 20000;     // lines read, applied and written together
constexpr size_t kWorkingSetRows = 200000;  // rows kept in memory across chunks before it is emptied

// The columns written by a flush, in COPY order; dir_path may be null.
const char* const kWriteColumns =
    "id, subclient, object_guid, version_guid, parent_guid, leaf_name, full_path, dir_path, vtime,"
    " vtime_sec, data_type, cistate, mode, size, uid, gid, atime, ctime, mtime, dtime,"
    " extent_present, extent_size, is_extent, extent_number, afile_id, link_target, xattr, custom";

// PostgreSQL's text holds no NUL byte, which a link target, an xattr or a custom property may (a
// coded value): those three columns keep NUL as \x01\x02 and \x01 as \x01\x01. Names and paths
// are kept as they are (a name holds no NUL).
constexpr int kFirstValueColumn = 24;  // link_target, xattr, custom in kItemColumns
std::string hide_nul(const std::string& v) {
  if (v.find_first_of(std::string("\0\x01", 2)) == std::string::npos) return v;
  std::string out;
  for (char c : v) {
    if (c == '\0' || c == '\x01') {
      out += '\x01';
      out += c == '\0' ? '\x02' : '\x01';
    } else {
      out += c;
    }
  }
  return out;
}
std::string show_nul(const std::string& v) {
  if (v.find('\x01') == std::string::npos) return v;
  std::string out;
  for (size_t k = 0; k < v.size(); ++k) {
    if (v[k] == '\x01' && k + 1 < v.size()) out += v[++k] == '\x02' ? '\0' : '\x01';
    else out += v[k];
  }
  return out;
}

// A row of kItemColumns as item_from() reads it, the value columns shown as they came.
struct ItemRow {
  const PgResult* r;
  int row;
  int64_t i(int col) const { return r->i(row, col); }
  std::string s(int col) const { return col >= kFirstValueColumn ? show_nul(r->s(row, col)) : r->s(row, col); }
};
StoredItem read_item(const PgResult& r, int k) { return item_from(ItemRow{&r, k}); }

// The UPDATE of the rows the staging table holds.
std::string update_sql() {
  std::string cols = kWriteColumns;
  std::string set;
  size_t pos = 0;
  while (pos < cols.size()) {
    size_t comma = cols.find(',', pos);
    std::string c = cols.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    c.erase(0, c.find_first_not_of(' '));
    if (c != "id") set += (set.empty() ? "" : ", ") + c + "=s." + c;
    pos = comma == std::string::npos ? cols.size() : comma + 1;
  }
  return "UPDATE items SET " + set + " FROM items_stage s WHERE items.id=s.id";
}

// The working set of one subclient's rows inside the writer's transaction. Every row of an object
// the lines name is read (so that its newest version is known), with every version they name and
// the pathless rows below those objects (the only rows below an object that had no namespace
// version yet). What the working set cannot answer alone is read or written by a statement.
class PgRows : public StoreRows {
 public:
  PgRows(PgConn* c, uint64_t sc) : c_(c), sc_(static_cast<int64_t>(sc)) {}

  // Reads what the entries will ask for. False on failure (see error()).
  bool load(const std::vector<CollectEntry>& entries) {
    std::vector<std::string> objects, versions;
    std::unordered_set<std::string> asked;
    auto want_object = [&](const std::string& g) {
      if (!g.empty() && !objects_.count(g) && asked.insert("o" + g).second) objects.push_back(g);
    };
    auto want_version = [&](const std::string& g) {
      if (!g.empty() && !versions_known_.count(g) && asked.insert("v" + g).second) versions.push_back(g);
    };
    want_object(Store::root_guid(sc_));
    for (const CollectEntry& e : entries) {
      want_object(e.object_guid);
      if (e.parent_guid) want_object(*e.parent_guid);
      bool extent = e.is_extent && *e.is_extent == 1;
      want_version(e.op == CollectOp::kAdd && e.version_guid.empty()
                       ? Store::derived_version_guid(e.object_guid, extent, e.extent_number.value_or(-1))
                       : e.version_guid);
    }
    if (objects.empty() && versions.empty()) return true;
    if (!reserve_ids(entries.size())) return false;
    PgParams p;
    p.add(sc_).add_array(objects).add_array(versions);
    PgResult r = c_->run(std::string("SELECT ") + kItemColumns + ", dir_path FROM items WHERE subclient=$1 AND"
                         " (object_guid=ANY($2::text[]) OR version_guid=ANY($3::text[])"
                         " OR (lower(full_path)='' AND parent_guid=ANY($2::text[])))", p);
    if (!r.ok()) return false;
    std::unordered_set<std::string> with_namespace_rows;
    for (int k = 0; k < r.rows(); ++k) {
      StoredItem it = read_item(r, k);
      if (it.is_extent == 0) with_namespace_rows.insert(it.object_guid);
      if (!rows_.count(r.i(k, 0)))  // a row of the working set may be newer than the database's
        keep(r.i(k, 0), std::move(it), r.is_null(k, 27) ? std::nullopt : std::optional<std::string>(r.s(k, 27)), false);
    }
    for (const std::string& o : objects) objects_[o] = !with_namespace_rows.count(o);
    for (const std::string& v : versions) versions_known_.insert(v);
    return true;
  }

  // Writes the rows changed since the last flush: the new ones by one COPY into the table, those
  // that were there before by one COPY into the staging table and one UPDATE from it.
  // Without wait, new rows alone may still be on their way when it returns (PgConn::copy_in).
  bool flush(bool wait = true) {
    if (dirty_.empty()) return true;
    std::string fresh, changed;
    fresh.reserve(dirty_.size() * 320);
    for (int64_t id : dirty_) append_row(fresh_.count(id) ? &fresh : &changed, id, rows_.at(id));
    const std::string columns = std::string("(") + kWriteColumns + ") FROM STDIN";
    if (!fresh.empty() && !c_->copy_in("COPY items" + columns, fresh, wait || !changed.empty())) return false;
    if (!changed.empty()) {
      if (!staged_ && !c_->exec("CREATE TEMP TABLE IF NOT EXISTS items_stage (LIKE items) ON COMMIT DELETE ROWS"))
        return false;
      staged_ = true;
      static const std::string update = update_sql();
      if (!c_->copy_in("COPY items_stage" + columns, changed) || !c_->run(update).ok() ||
          !c_->run("DELETE FROM items_stage").ok())
        return false;
    }
    dirty_.clear();
    fresh_.clear();
    return true;
  }

  // Empties the working set once it has grown large, after writing what it holds.
  bool trim() {
    if (rows_.size() < kWorkingSetRows) return true;
    if (!flush()) return false;
    rows_.clear();
    by_version_.clear();
    by_object_.clear();
    objects_.clear();
    versions_known_.clear();
    return true;
  }

  std::optional<Newest> newest(const std::string& object_guid) override {
    if (!complete(object_guid)) return std::nullopt;
    std::optional<Newest> best;
    for (int64_t id : by_object_[object_guid]) {
      const Row& row = rows_.at(id);
      if (row.item.is_extent != 0) continue;
      if (!best || row.item.vtime > best->vtime || (row.item.vtime == best->vtime && id > best->id))
        best = Newest{row.item.full_path, row.item.vtime, id};
    }
    return best;
  }
  bool has_pathless() override {
    PgResult r = c_->run("SELECT 1 FROM items WHERE subclient=$1 AND lower(full_path)='' LIMIT 1", PgParams().add(sc_));
    if (r.rows() > 0) return true;
    for (const auto& kv : rows_)
      if (kv.second.item.full_path.empty()) return true;
    return false;
  }
  std::optional<Found> version(const std::string& version_guid) override {
    if (!versions_known_.count(version_guid)) load_version(version_guid);
    auto it = by_version_.find(version_guid);
    if (it == by_version_.end()) return std::nullopt;
    return Found{it->second, rows_.at(it->second).item};
  }
  std::optional<Found> version_head(const std::string& version_guid) override { return version(version_guid); }
  std::optional<Found> newest_of(const std::string& object_guid, bool extent,
                                 std::optional<int64_t> extent_number) override {
    if (!complete(object_guid)) return std::nullopt;
    std::optional<Found> best;
    for (int64_t id : by_object_[object_guid]) {
      const StoredItem& it = rows_.at(id).item;
      if (it.is_extent != (extent ? 1 : 0) || (extent && extent_number && it.extent_number != *extent_number)) continue;
      if (!best || it.vtime > best->item.vtime || (it.vtime == best->item.vtime && id > best->id)) best = Found{id, it};
    }
    return best;
  }
  bool write(const StoredItem& item, int64_t id, const std::string& full, const std::optional<std::string>& dir,
             int64_t* new_id) override {
    if (id < 0) {
      if (next_id_ == ids_.size() && !reserve_ids(kChunkLines)) return false;
      id = ids_[next_id_++];
      fresh_.insert(id);
    } else if (!rows_.count(id)) {
      error_ = "row " + std::to_string(id) + " is not in the working set";
      return false;
    }
    StoredItem it = item;
    it.full_path = full;
    keep(id, std::move(it), dir, true);
    *new_id = id;
    return true;
  }
  bool set_extent_paths(const std::string& object_guid, const std::string& path) override {
    if (!complete(object_guid)) return false;
    for (int64_t id : by_object_[object_guid]) {
      Row& row = rows_.at(id);
      if (row.item.is_extent != 1 || row.item.full_path == path) continue;
      row.item.full_path = path;
      dirty_.insert(id);
    }
    return true;
  }
  bool children(const std::string& parent_guid, std::vector<Child>* out) override {
    if (!complete(parent_guid)) return false;
    if (objects_[parent_guid]) {
      // No namespace version in the database before this transaction: every row below it there
      // is pathless, and those were read with the object.
      for (const auto& kv : rows_) {
        const StoredItem& it = kv.second.item;
        if (it.is_extent == 0 && it.parent_guid == parent_guid)
          out->push_back({kv.first, it.object_guid, it.leaf_name, it.full_path});
      }
      return true;
    }
    // A directory that existed (a rename or a move): its children are read after a flush.
    if (!flush()) return false;
    PgResult r = c_->run("SELECT id, object_guid, leaf_name, full_path FROM items"
                         " WHERE subclient=$1 AND parent_guid=$2 AND is_extent=0",
                         PgParams().add(sc_).add(parent_guid));
    if (!r.ok()) return false;
    for (int k = 0; k < r.rows(); ++k) out->push_back({r.i(k, 0), r.s(k, 1), r.s(k, 2), r.s(k, 3)});
    return true;
  }
  bool set_paths(const std::vector<PathChange>& changes) override {
    std::vector<std::string> ids, fulls, dirs;
    for (const PathChange& ch : changes) {
      auto it = rows_.find(std::get<0>(ch));
      if (it != rows_.end()) {
        it->second.item.full_path = std::get<1>(ch);
        it->second.dir = std::get<2>(ch);
        dirty_.insert(it->first);
        continue;
      }
      ids.push_back(std::to_string(std::get<0>(ch)));
      fulls.push_back(std::get<1>(ch));
      dirs.push_back(std::get<2>(ch).value_or(""));
    }
    if (ids.empty()) return true;
    PgParams p;
    p.add_array(ids).add_array(fulls).add_array(dirs);
    return c_->run("UPDATE items SET full_path=u.f, dir_path=NULLIF(u.d, '') FROM"
                   " unnest($1::bigint[], $2::text[], $3::text[]) AS u(id, f, d) WHERE items.id=u.id", p)
        .ok();
  }
  std::string error() override { return error_.empty() ? c_->error() : error_; }

 private:
  struct Row {
    StoredItem item;  // full_path as written
    std::optional<std::string> dir;
  };

  // Whether every row of the object is in the working set; reads them when they are not.
  bool complete(const std::string& object_guid) {
    if (objects_.count(object_guid)) return true;
    PgParams p;
    p.add(sc_).add_array({object_guid});
    PgResult r = c_->run(std::string("SELECT ") + kItemColumns + ", dir_path FROM items WHERE subclient=$1 AND"
                         " (object_guid=ANY($2::text[]) OR (lower(full_path)='' AND parent_guid=ANY($2::text[])))", p);
    if (!r.ok()) return false;
    bool had_namespace = false;
    for (int k = 0; k < r.rows(); ++k) {
      StoredItem it = read_item(r, k);
      if (it.is_extent == 0 && it.object_guid == object_guid) had_namespace = true;
      if (!rows_.count(r.i(k, 0)))
        keep(r.i(k, 0), std::move(it), r.is_null(k, 27) ? std::nullopt : std::optional<std::string>(r.s(k, 27)), false);
    }
    objects_[object_guid] = !had_namespace;
    return true;
  }
  void load_version(const std::string& version_guid) {
    PgResult r = c_->run(std::string("SELECT ") + kItemColumns + ", dir_path FROM items WHERE subclient=$1 AND version_guid=$2",
                         PgParams().add(sc_).add(version_guid));
    for (int k = 0; k < r.rows(); ++k)
      if (!rows_.count(r.i(k, 0)))
        keep(r.i(k, 0), read_item(r, k), r.is_null(k, 27) ? std::nullopt : std::optional<std::string>(r.s(k, 27)), false);
    if (r.ok()) versions_known_.insert(version_guid);
  }
  // Takes ids for new rows from the table's sequence, in ascending order, so that a new row has
  // the greatest id as in SQLite.
  bool reserve_ids(size_t n) {
    if (ids_.size() - next_id_ >= n) return true;
    PgResult r = c_->run("SELECT nextval('items_id_seq') FROM generate_series(1, $1::bigint)",
                         PgParams().add(static_cast<int64_t>(std::max<size_t>(n, 256))));
    if (!r.ok()) return false;
    ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(next_id_));
    next_id_ = 0;
    for (int k = 0; k < r.rows(); ++k) ids_.push_back(r.i(k, 0));
    std::sort(ids_.begin(), ids_.end());
    return true;
  }
  void keep(int64_t id, StoredItem item, std::optional<std::string> dir, bool dirty) {
    auto found = rows_.find(id);
    if (found != rows_.end() && found->second.item.version_guid != item.version_guid)
      by_version_.erase(found->second.item.version_guid);
    if (found == rows_.end()) by_object_[item.object_guid].push_back(id);
    by_version_[item.version_guid] = id;
    rows_[id] = Row{std::move(item), std::move(dir)};
    if (dirty) dirty_.insert(id);
  }
  static void add_field(std::string* out, const std::string& v) {
    append_copy_text(out, v);
    *out += '\t';
  }
  static void add_field(std::string* out, int64_t v) {
    *out += std::to_string(v);
    *out += '\t';
  }
  void append_row(std::string* out, int64_t id, const Row& row) const {
    const StoredItem& it = row.item;
    add_field(out, id);
    add_field(out, sc_);
    for (const std::string* s : {&it.object_guid, &it.version_guid, &it.parent_guid, &it.leaf_name, &it.full_path})
      add_field(out, *s);
    if (row.dir) add_field(out, *row.dir); else *out += "\\N\t";
    for (int64_t n : {it.vtime, it.vtime_sec, it.data_type, it.cistate, it.mode, it.size, it.uid, it.gid, it.atime,
                      it.ctime, it.mtime, it.dtime, it.extent_present, it.extent_size, it.is_extent,
                      it.extent_number, it.afile_id})
      add_field(out, n);
    add_field(out, hide_nul(it.link_target));
    add_field(out, hide_nul(it.xattr));
    append_copy_text(out, hide_nul(encode_props(it.custom_props)));
    *out += '\n';
  }

  PgConn* c_;
  int64_t sc_;
  std::map<int64_t, Row> rows_;                                   // by id, in insertion order
  std::unordered_map<std::string, int64_t> by_version_;
  std::unordered_map<std::string, std::vector<int64_t>> by_object_;  // every row of each object read
  // Objects whose rows are all here; true when it had no namespace version in the database.
  std::unordered_map<std::string, bool> objects_;
  std::unordered_set<std::string> versions_known_;  // read whether or not they exist
  std::set<int64_t> dirty_;                         // rows to write at the next flush
  std::unordered_set<int64_t> fresh_;               // of those, the rows not in the table yet
  std::vector<int64_t> ids_;                        // reserved for new rows
  size_t next_id_ = 0;
  bool staged_ = false;
  std::string error_;
};

// Parses up to kChunkLines entry lines of *content into *out, consuming them; *line_no counts
// lines. "" or "line N: reason".
std::string parse_chunk(std::string_view* content, size_t* line_no, std::vector<CollectEntry>* out,
                        std::vector<size_t>* numbers) {
  out->clear();
  numbers->clear();
  while (!content->empty() && out->size() < kChunkLines) {
    size_t nl = content->find('\n');
    std::string_view line = content->substr(0, nl);
    content->remove_prefix(nl == std::string_view::npos ? content->size() : nl + 1);
    ++*line_no;
    if (line.empty()) continue;
    if (nl == std::string_view::npos) return "line " + std::to_string(*line_no) + ": last line has no newline";
    out->emplace_back();
    std::string err = parse_collect_line(line, &out->back());
    if (!err.empty()) return "line " + std::to_string(*line_no) + ": " + err;
    numbers->push_back(*line_no);
  }
  return "";
}

class PgStore : public Store {
 public:
  explicit PgStore(std::string url) : url_(std::move(url)) {}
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
  // Runs body in a write transaction holding the subclient's lock; "" or the reason.
  template <class Body>
  std::string in_write_transaction(uint64_t subclient, Body body);
  std::unique_ptr<PgConn> take_reader(std::string* error);
  void give_reader(std::unique_ptr<PgConn> conn);
  PgConn* writer(std::string* error);
  // The statement of the query's shape, built once and shared by every connection.
  const BuiltQuery& search_statement(const StoreQuery& query);

  const std::string url_;
  std::mutex writer_mutex_;
  std::unique_ptr<PgConn> writer_;  // guarded by writer_mutex_
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<PgConn>> readers_;  // idle reader connections; guarded by readers_mutex_
  std::mutex searches_mutex_;
  std::unordered_map<std::string, BuiltQuery> searches_;  // by search_shape(); guarded by searches_mutex_
};

std::string PgStore::open() {
  std::string err;
  writer_ = PgConn::Connect(url_, &err);
  if (!writer_) return err;
  return create_or_upgrade_schema(writer_.get());
}

PgConn* PgStore::writer(std::string* error) {
  if (writer_->broken() && !writer_->reconnect()) {
    *error = "the PostgreSQL store is unreachable: " + writer_->error();
    return nullptr;
  }
  return writer_.get();
}

template <class Body>
std::string PgStore::in_write_transaction(uint64_t subclient, Body body) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  std::string err;
  PgConn* c = writer(&err);
  if (!c) return err;
  if (!c->exec("BEGIN")) return "cannot begin: " + c->error();
  // One writer per subclient across every process that shares the database.
  if (!c->run("SELECT pg_advisory_xact_lock($1::bigint)", PgParams().add(static_cast<int64_t>(subclient))).ok())
    err = "cannot lock the subclient: " + c->error();
  if (err.empty()) err = body(c);
  if (err.empty() && !c->exec("COMMIT")) err = "cannot commit: " + c->error();
  if (!err.empty()) c->exec("ROLLBACK");  // result not examined: a failed rollback leaves nothing
  return err;
}

std::string PgStore::ensure_root(uint64_t subclient, const std::string& sync_folder) {
  std::string err = in_write_transaction(subclient, [&](PgConn* c) -> std::string {
    auto sc = static_cast<int64_t>(subclient);
    std::string leaf = sync_folder.size() > 1 ? sync_folder.substr(1) : "";
    PgParams p;
    p.add(sc).add(root_guid(subclient)).add(root_version_guid(subclient)).add(leaf).add(sync_folder);
    if (!c->run("INSERT INTO items(subclient, object_guid, version_guid, leaf_name, full_path, vtime,"
                " vtime_sec, data_type, mode) VALUES($1,$2,$3,$4,$5,0,0,4,16877)"
                " ON CONFLICT(subclient, version_guid) DO UPDATE SET leaf_name=EXCLUDED.leaf_name,"
                " full_path=EXCLUDED.full_path", p).ok())
      return "cannot create the root: " + c->error();
    PgRows rows(c, subclient);
    if (!rows.load({})) return "store read failed: " + rows.error();
    std::string moved = Applier(&rows, subclient).root_moved(sync_folder);
    if (moved.empty() && !rows.flush()) moved = "store write failed: " + rows.error();
    return moved;
  });
  return err.empty() ? "" : "subclient " + std::to_string(subclient) + ": " + err;
}

std::string PgStore::apply_collect(uint64_t subclient, std::string_view content, uint64_t* lines,
                                   const std::string& key, bool* repeated) {
  uint64_t applied = 0;
  bool seen = false;
  std::string err = in_write_transaction(subclient, [&](PgConn* c) -> std::string {
    if (!key.empty()) {
      const auto sc = static_cast<int64_t>(subclient);
      PgResult r = c->run("INSERT INTO deliveries(subclient, key) VALUES($1, $2) ON CONFLICT(subclient, key) DO NOTHING",
                          PgParams().add(sc).add(key));
      if (!r.ok()) return "cannot record the delivery: " + c->error();
      if (r.affected() == 0) {
        seen = true;
        return "";
      }
      if (!c->run("DELETE FROM deliveries WHERE subclient=$1 AND seq NOT IN"
                  " (SELECT seq FROM deliveries WHERE subclient=$1 ORDER BY seq DESC LIMIT $2)",
                  PgParams().add(sc).add(static_cast<int64_t>(kDeliveriesKept))).ok())
        return "cannot record the delivery: " + c->error();
    }
    PgRows rows(c, subclient);
    Applier applier(&rows, subclient);
    std::vector<CollectEntry> entries;
    std::vector<size_t> numbers;
    size_t line_no = 0;
    // The rows of a chunk are written while the next chunk is applied: its reads come first (they
    // need nothing the last chunk wrote, which the working set holds), then the COPY is sent.
    while (!content.empty()) {
      std::string e = parse_chunk(&content, &line_no, &entries, &numbers);
      if (!e.empty()) return e;
      if (!rows.trim()) return "store write failed: " + rows.error();
      if (!rows.load(entries)) return "store read failed: " + rows.error();
      if (!rows.flush(false)) return "store write failed: " + rows.error();
      for (size_t k = 0; k < entries.size(); ++k) {
        e = applier.apply(std::move(entries[k]));
        if (!e.empty()) return "line " + std::to_string(numbers[k]) + ": " + e;
        ++applied;
      }
    }
    return rows.flush() ? "" : "store write failed: " + rows.error();
  });
  if (err.empty() && lines) *lines = applied;
  if (repeated) *repeated = err.empty() && seen;
  return err;
}

uint64_t PgStore::disk_bytes() {
  std::string err;
  std::unique_ptr<PgConn> c = take_reader(&err);
  if (!c) return 0;
  PgResult r = c->run("SELECT pg_total_relation_size('items')");
  uint64_t bytes = r.ok() && r.rows() == 1 ? static_cast<uint64_t>(r.i(0, 0)) : 0;
  give_reader(std::move(c));
  return bytes;
}

std::unique_ptr<PgConn> PgStore::take_reader(std::string* error) {
  {
    std::lock_guard<std::mutex> lock(readers_mutex_);
    while (!readers_.empty()) {
      auto conn = std::move(readers_.back());
      readers_.pop_back();
      if (!conn->broken()) return conn;  // one broken by a lost server is dropped
    }
  }
  return PgConn::Connect(url_, error);
}

void PgStore::give_reader(std::unique_ptr<PgConn> conn) {
  std::lock_guard<std::mutex> lock(readers_mutex_);
  readers_.push_back(std::move(conn));
}

const BuiltQuery& PgStore::search_statement(const StoreQuery& query) {
  std::string shape = search_shape(query);
  std::lock_guard<std::mutex> lock(searches_mutex_);
  auto it = searches_.find(shape);
  if (it == searches_.end()) it = searches_.emplace(std::move(shape), build_search(query, SqlDialect::kPostgres)).first;
  return it->second;  // entries are never removed, and a node stays where it is
}

// Each search is one statement on a reader connection: its snapshot holds every collect file
// committed before it and none that commits meanwhile. A later page is not cut from a cached whole
// result as in SQLite: another process may have written since, which this one cannot know cheaply.
std::string PgStore::search(const StoreQuery& query, std::vector<StoredItem>* out) {
  std::string err;
  std::unique_ptr<PgConn> c = take_reader(&err);
  if (!c) return err;
  const BuiltQuery& b = search_statement(query);
  PgParams p;
  b.bind_all(query, p);
  PgResult r = c->run(b.sql, p);
  if (!r.ok()) {
    err = "search failed: " + c->error();
  } else {
    for (int k = 0; k < r.rows(); ++k) out->push_back(read_item(r, k));
  }
  give_reader(std::move(c));
  return err;
}

std::string PgStore::query_plan(const StoreQuery& query) {
  std::string err, plan;
  std::unique_ptr<PgConn> c = take_reader(&err);
  if (!c) return "";
  BuiltQuery b = build_search(query, SqlDialect::kPostgres);
  PgParams p;
  b.bind_all(query, p);
  PgResult r = c->run("EXPLAIN " + b.sql, p);
  for (int k = 0; r.ok() && k < r.rows(); ++k) plan += r.s(k, 0) + "\n";
  give_reader(std::move(c));
  return plan;
}

std::vector<StoredItem> PgStore::items(uint64_t subclient) {
  std::vector<StoredItem> out;
  std::string err;
  std::unique_ptr<PgConn> c = take_reader(&err);
  if (!c) return out;
  PgResult r = c->run(std::string("SELECT ") + kItemColumns + " FROM items WHERE subclient=$1 ORDER BY id",
                      PgParams().add(static_cast<int64_t>(subclient)));
  for (int k = 0; r.ok() && k < r.rows(); ++k) out.push_back(read_item(r, k));
  give_reader(std::move(c));
  return out;
}

bool PgStore::set_archive_file(uint64_t subclient, const std::string& version_guid, int64_t afile_id) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  std::string err;
  PgConn* c = writer(&err);
  if (!c) return false;
  PgResult r = c->run("UPDATE items SET afile_id=$1 WHERE subclient=$2 AND version_guid=$3 AND is_extent=1",
                      PgParams().add(afile_id).add(static_cast<int64_t>(subclient)).add(version_guid));
  return r.ok() && r.affected() > 0;
}

}  // namespace

std::unique_ptr<Store> open_pg_store(const std::string& url, std::string* error) {
  auto store = std::make_unique<PgStore>(url);
  *error = store->open();
  if (!error->empty()) return nullptr;
  return store;
}

}  // namespace iiface_server

#endif
