// SQLite index store. See store.h for the path model; the reasons for the less obvious choices:
// - Versions are unique per (subclient, version GUID), so an ADD that arrives twice (a collect file
//   resent after a crash between its completion and its retirement) replaces rather than
//   duplicates, and an UPD or DEL applied twice leaves the same values.
// - An UPD or DEL naming a version the store never saw creates that version (from the object's
//   newest one when there is one): refusing it would fail the library's transaction again at every
//   retry and block the share for good. For the same reason an ADD without VGID is stored, under a
//   version GUID derived from the line (derived_version_guid), so that applying it again replaces it.
#include "store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <set>
#include <unordered_map>

#include "collect_line.h"

namespace iiface_server {

// ---------------------------------------------------------------------------------------------
// Connections and statements

struct Store::Conn {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> stmts;  // prepared once per SQL text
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
  std::string error() const { return sqlite3_errmsg(db); }
  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
};

namespace {

using Conn = Store::Conn;

// A bound statement of a connection; resets on destruction so that its read lock ends.
class Query {
 public:
  Query(Conn* conn, const std::string& sql) : stmt_(conn->prepare(sql)) {}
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
)SQL";

// Custom properties are kept in one column as "<klen>:<key><vlen>:<value>..." so that any bytes
// survive (the collect lines' coded values are decoded before they come here).
std::string encode_props(const std::map<std::string, std::string>& props) {
  std::string out;
  for (const auto& kv : props) {
    out += std::to_string(kv.first.size()) + ":" + kv.first;
    out += std::to_string(kv.second.size()) + ":" + kv.second;
  }
  return out;
}

bool read_chunk(const std::string& text, size_t* pos, std::string* out) {
  size_t colon = text.find(':', *pos);
  if (colon == std::string::npos || colon == *pos || colon - *pos > 9) return false;
  size_t len = std::stoul(text.substr(*pos, colon - *pos));
  if (len > text.size() - colon - 1) return false;
  *out = text.substr(colon + 1, len);
  *pos = colon + 1 + len;
  return true;
}

std::map<std::string, std::string> decode_props(const std::string& text) {
  std::map<std::string, std::string> props;
  size_t pos = 0;
  std::string key, value;
  while (pos < text.size() && read_chunk(text, &pos, &key) && read_chunk(text, &pos, &value))
    props[key] = value;
  return props;
}

// Column list shared by every query that reads whole items; row_from() reads it back.
const char* const kColumns =
    "id, subclient, object_guid, version_guid, parent_guid, leaf_name, full_path, vtime, vtime_sec,"
    " data_type, cistate, mode, size, uid, gid, atime, ctime, mtime, dtime, extent_present,"
    " extent_size, is_extent, extent_number, afile_id, link_target, xattr, custom";

StoredItem row_from(const Query& q) {
  StoredItem it;
  it.subclient = static_cast<uint64_t>(q.i(1));
  it.object_guid = q.s(2);
  it.version_guid = q.s(3);
  it.parent_guid = q.s(4);
  it.leaf_name = q.s(5);
  it.full_path = q.s(6);
  int64_t* nums[] = {&it.vtime, &it.vtime_sec, &it.data_type, &it.cistate, &it.mode, &it.size,
                     &it.uid, &it.gid, &it.atime, &it.ctime, &it.mtime, &it.dtime,
                     &it.extent_present, &it.extent_size, &it.is_extent, &it.extent_number,
                     &it.afile_id};
  int col = 7;
  for (int64_t* n : nums) *n = q.i(col++);
  it.link_target = q.s(col++);
  it.xattr = q.s(col++);
  it.custom_props = decode_props(q.s(col));
  return it;
}

std::string join_path(const std::string& dir, const std::string& leaf) {
  if (!dir.empty() && dir.back() == '/') return dir + leaf;
  return dir + "/" + leaf;
}

// ---------------------------------------------------------------------------------------------
// Applying collect lines (always on the writer connection, inside its transaction)

class Applier {
 public:
  Applier(Conn* conn, uint64_t sc) : c_(conn), sc_(static_cast<int64_t>(sc)) {}

  std::string apply(CollectEntry e) {
    bool extent = e.is_extent && *e.is_extent == 1;
    if (e.op == CollectOp::kAdd && e.version_guid.empty())
      e.version_guid = Store::derived_version_guid(e.object_guid, extent, e.extent_number.value_or(-1));
    // An ADD replaces the version whole, so only what decides how is read of the version it replaces.
    std::optional<StoredItem> row = e.version_guid.empty()       ? find_newest(e, extent)
                                    : e.op == CollectOp::kAdd ? find_version_head(e.version_guid)
                                                              : find_version(e.version_guid);
    const int64_t id = row ? row_id_ : -1;
    if (row) extent = row->is_extent == 1;
    if (!row && e.op != CollectOp::kAdd && !e.version_guid.empty()) {
      // A version never seen starts as a copy of the object's newest one (its time included), so
      // that, say, a rename that names a new version still moves the item.
      row = find_newest(e, extent);
      if (row) row->afile_id = 0;
    }
    std::optional<Newest> before = extent ? std::nullopt : newest(e.object_guid);
    StoredItem item = row && e.op != CollectOp::kAdd ? *row : StoredItem{};  // an ADD replaces whole
    merge(e, extent, &item);
    if (item.object_guid == Store::root_guid(sc_)) {
      // The root's name and place come from the configuration; its attributes may be updated.
      if (id < 0 || extent) return "";
      item.leaf_name = row->leaf_name;
      item.parent_guid.clear();
      item.full_path = row->full_path;
    }
    std::string full;
    std::string err = write(item, id, &full);
    if (!err.empty()) return err;
    if (extent) return "";
    std::optional<Newest> after;
    if (id < 0 && e.object_guid == item.object_guid) {
      // A new row has the greatest id: it is the object's newest unless an older-dated one is.
      const int64_t new_id = sqlite3_last_insert_rowid(c_->db);
      after = before && before->vtime > item.vtime ? before : Newest{full, item.vtime, new_id};
      newest_[item.object_guid] = after;
    } else {
      newest_.erase(item.object_guid);
      after = newest(item.object_guid);
    }
    const auto path_of = [](const std::optional<Newest>& n) {
      return n ? std::optional<std::string>(n->path) : std::nullopt;
    };
    if (path_of(before) == path_of(after)) return "";
    // An object that had no namespace version yet can have rows below it only if they were written
    // without a path (a child or an extent that came before it); without such rows nothing is rewritten.
    if (!before && !pathless_rows()) return "";
    return propagate(item.object_guid, path_of(after));
  }

  // After the root moved to path (a changed configuration): rewrites the paths below it.
  std::string root_moved(const std::string& path) { return propagate(Store::root_guid(sc_), path); }

 private:
  // The newest namespace version of an object (greatest version time, then id): its full path.
  struct Newest {
    std::string path;
    int64_t vtime = 0, id = 0;
  };

  // Newest namespace version of an object; nullopt when it has none. Remembered for the rest of the
  // file (a directory's files all ask for it) and kept up to date by every write of this Applier.
  std::optional<Newest> newest(const std::string& object_guid) {
    auto it = newest_.find(object_guid);
    if (it != newest_.end()) return it->second;
    Query q(c_, "SELECT full_path, vtime, id FROM items WHERE subclient=? AND object_guid=? AND is_extent=0"
                " ORDER BY vtime DESC, id DESC LIMIT 1");
    q.bind(sc_).bind(object_guid);
    std::optional<Newest> found;
    if (q.step() == SQLITE_ROW) found = Newest{q.s(0), q.i(1), q.i(2)};
    newest_.emplace(object_guid, found);
    return found;
  }
  std::optional<std::string> newest_path(const std::string& object_guid) {
    std::optional<Newest> n = newest(object_guid);
    return n ? std::optional<std::string>(n->path) : std::nullopt;
  }

  // Whether the subclient holds rows without a path, in the store before this file or written by it.
  bool pathless_rows() {
    if (!pathless_known_) {
      Query q(c_, "SELECT 1 FROM items WHERE subclient=? AND full_path=? COLLATE NOCASE LIMIT 1");
      q.bind(sc_).bind(std::string());
      pathless_ = pathless_ || q.step() == SQLITE_ROW;
      pathless_known_ = true;
    }
    return pathless_;
  }

  std::optional<StoredItem> find_version(const std::string& version_guid) {
    Query q(c_, std::string("SELECT ") + kColumns + " FROM items WHERE subclient=? AND version_guid=?");
    q.bind(sc_).bind(version_guid);
    return fetch(&q);
  }

  // Of a version an ADD replaces: its id, extent flag, and the name and path that a root keeps.
  std::optional<StoredItem> find_version_head(const std::string& version_guid) {
    Query q(c_, "SELECT id, is_extent, leaf_name, full_path FROM items WHERE subclient=? AND version_guid=?");
    q.bind(sc_).bind(version_guid);
    if (q.step() != SQLITE_ROW) return std::nullopt;
    row_id_ = q.i(0);
    StoredItem it;
    it.is_extent = q.i(1);
    it.leaf_name = q.s(2);
    it.full_path = q.s(3);
    return it;
  }
  // The newest version of the line's object (for an extent: of its extent number, when given).
  std::optional<StoredItem> find_newest(const CollectEntry& e, bool extent) {
    std::string sql = std::string("SELECT ") + kColumns + " FROM items WHERE subclient=? AND object_guid=?";
    const char* order = " ORDER BY vtime DESC, id DESC LIMIT 1";
    if (extent && e.extent_number) {
      Query q(c_, sql + " AND is_extent=1 AND extent_number=?" + order);
      q.bind(sc_).bind(e.object_guid).bind(*e.extent_number);
      return fetch(&q);
    }
    Query q(c_, sql + " AND is_extent=?" + order);
    q.bind(sc_).bind(e.object_guid).bind(extent ? 1 : 0);
    return fetch(&q);
  }

  std::optional<StoredItem> fetch(Query* q) {
    if (q->step() != SQLITE_ROW) return std::nullopt;
    row_id_ = q->i(0);
    return row_from(*q);
  }

  void merge(const CollectEntry& e, bool extent, StoredItem* it) {
    it->subclient = static_cast<uint64_t>(sc_);
    if (!e.version_guid.empty()) it->version_guid = e.version_guid;
    if (!e.object_guid.empty()) it->object_guid = e.object_guid;
    it->is_extent = extent ? 1 : (e.is_extent ? 0 : it->is_extent);
    if (e.parent_guid) it->parent_guid = *e.parent_guid;
    if (e.leaf_name) it->leaf_name = *e.leaf_name;
    if (e.link_target) it->link_target = *e.link_target;
    if (e.xattr) it->xattr = *e.xattr;
    if (e.vtime) it->vtime = *e.vtime;
    if (e.vtime_sec) it->vtime_sec = *e.vtime_sec;
    if (it->vtime == -1) it->vtime = 0;  // an update of a version never added: no known time
    if (it->vtime_sec == -1 || (e.vtime && !e.vtime_sec)) it->vtime_sec = it->vtime / 1000000000;
    if (e.object_type && e.op != CollectOp::kDelete) it->data_type = *e.object_type;
    const std::pair<const std::optional<int64_t>*, int64_t*> nums[] = {
        {&e.size, &it->size},     {&e.mode, &it->mode},     {&e.uid, &it->uid},
        {&e.gid, &it->gid},       {&e.atime, &it->atime},   {&e.ctime, &it->ctime},
        {&e.mtime, &it->mtime},   {&e.dtime, &it->dtime},   {&e.extent_present, &it->extent_present},
        {&e.extent_size, &it->extent_size},                 {&e.extent_number, &it->extent_number}};
    for (const auto& n : nums)
      if (*n.first) *n.second = **n.first;
    for (const auto& kv : e.custom_props) it->custom_props[kv.first] = kv.second;
    if (it->version_guid.empty())  // an UPD or DEL without VGID of an object never seen
      it->version_guid = Store::derived_version_guid(it->object_guid, it->is_extent == 1, it->extent_number);
  }

  // The path columns of a version from its parent (namespace item) or its file (extent).
  void derive_path(const StoredItem& it, std::string* full, std::optional<std::string>* dir) {
    dir->reset();
    if (it.object_guid == Store::root_guid(sc_)) {
      *full = it.full_path;
      return;
    }
    if (it.is_extent == 1) {
      *full = newest_path(it.object_guid).value_or("");
      return;
    }
    std::optional<std::string> parent = newest_path(it.parent_guid);
    if (!parent || parent->empty() || it.leaf_name.empty() || it.parent_guid == it.object_guid) {
      full->clear();
      return;
    }
    *full = join_path(*parent, it.leaf_name);
    *dir = *parent;
  }

  // Writes the version (a new row when id < 0); *full gets the path it was given.
  std::string write(const StoredItem& it, int64_t id, std::string* full_out) {
    std::string& full = *full_out;
    std::optional<std::string> dir;
    derive_path(it, &full, &dir);
    if (full.empty()) pathless_ = true;
    const char* sql =
        id < 0 ? "INSERT INTO items(subclient, object_guid, version_guid, parent_guid, leaf_name,"
                 " full_path, dir_path, vtime, vtime_sec, data_type, cistate, mode, size, uid, gid,"
                 " atime, ctime, mtime, dtime, extent_present, extent_size, is_extent,"
                 " extent_number, afile_id, link_target, xattr, custom)"
                 " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"
               : "UPDATE items SET subclient=?, object_guid=?, version_guid=?, parent_guid=?,"
                 " leaf_name=?, full_path=?, dir_path=?, vtime=?, vtime_sec=?, data_type=?,"
                 " cistate=?, mode=?, size=?, uid=?, gid=?, atime=?, ctime=?, mtime=?, dtime=?,"
                 " extent_present=?, extent_size=?, is_extent=?, extent_number=?, afile_id=?,"
                 " link_target=?, xattr=?, custom=? WHERE id=?";
    Query q(c_, sql);
    q.bind(sc_).bind(it.object_guid).bind(it.version_guid).bind(it.parent_guid).bind(it.leaf_name);
    q.bind(full);
    if (dir) q.bind(*dir); else q.bind_null();
    for (int64_t n : {it.vtime, it.vtime_sec, it.data_type, it.cistate, it.mode, it.size, it.uid,
                      it.gid, it.atime, it.ctime, it.mtime, it.dtime, it.extent_present,
                      it.extent_size, it.is_extent, it.extent_number, it.afile_id})
      q.bind(n);
    q.bind(it.link_target).bind(it.xattr).bind(encode_props(it.custom_props));
    if (id >= 0) q.bind(id);
    return q.run() ? "" : "store write failed: " + c_->error();
  }

  // Rewrites the paths of everything below object_guid (and of its extents) after its newest path
  // changed to path. Breadth first; an object is visited once, so a parent cycle cannot loop.
  std::string propagate(const std::string& object_guid, const std::optional<std::string>& path_now) {
    newest_.clear();  // the rows below change their paths
    std::deque<std::string> todo{object_guid};
    std::set<std::string> seen{object_guid};
    while (!todo.empty()) {
      std::string obj = todo.front();
      todo.pop_front();
      std::optional<std::string> path = obj == object_guid ? path_now : newest_path(obj);
      {
        Query q(c_, "UPDATE items SET full_path=? WHERE subclient=? AND object_guid=? AND is_extent=1");
        q.bind(path.value_or("")).bind(sc_).bind(obj);
        if (!q.run()) return "store write failed: " + c_->error();
        if (!path || path->empty()) pathless_ = true;
      }
      std::vector<std::pair<int64_t, std::string>> changed;  // (row id, child object)
      std::vector<std::pair<std::string, std::string>> paths;  // (full, dir) per changed row
      {
        Query q(c_, "SELECT id, object_guid, leaf_name, full_path FROM items"
                    " WHERE subclient=? AND parent_guid=? AND is_extent=0");
        q.bind(sc_).bind(obj);
        while (q.step() == SQLITE_ROW) {
          std::string full = path && !path->empty() && !q.s(2).empty() && q.s(1) != obj
                                 ? join_path(*path, q.s(2)) : "";
          if (full == q.s(3)) continue;
          if (full.empty()) pathless_ = true;
          changed.emplace_back(q.i(0), q.s(1));
          paths.emplace_back(full, full.empty() ? "" : *path);
        }
      }
      for (size_t k = 0; k < changed.size(); ++k) {
        Query u(c_, "UPDATE items SET full_path=?, dir_path=? WHERE id=?");
        u.bind(paths[k].first);
        if (paths[k].first.empty()) u.bind_null(); else u.bind(paths[k].second);
        u.bind(changed[k].first);
        if (!u.run()) return "store write failed: " + c_->error();
        if (seen.insert(changed[k].second).second) todo.push_back(changed[k].second);
      }
    }
    newest_.clear();  // what was read meanwhile may predate a later level
    return "";
  }

  Conn* c_;
  int64_t sc_;
  int64_t row_id_ = -1;  // id of the row fetch() returned last
  std::unordered_map<std::string, std::optional<Newest>> newest_;  // see newest()
  bool pathless_ = false, pathless_known_ = false;                  // see pathless_rows()
};

// ---------------------------------------------------------------------------------------------
// Search SQL

void add_in(std::string* where, const char* column, const std::vector<int64_t>& values) {
  *where += std::string(" AND i.") + column + " IN (";
  for (size_t k = 0; k < values.size(); ++k) *where += k ? ",?" : "?";
  *where += ")";
}

}  // namespace

struct Store::BuiltQuery {
  std::string sql;
  std::vector<std::string> texts;  // bound in order of the '?'s, see Binding
  struct Binding { bool text; size_t index; int64_t number; };
  std::vector<Binding> order;
  void num(int64_t v) { order.push_back({false, 0, v}); }
  void str(const std::string& v) { texts.push_back(v); order.push_back({true, texts.size() - 1, 0}); }
  void bind_all(Query& q) const {
    for (const Binding& bind : order)
      if (bind.text) q.bind(texts[bind.index]); else q.bind(bind.number);
  }
};

namespace {

using BuiltQuery = Store::BuiltQuery;

BuiltQuery build_search(const StoreQuery& q) {
  BuiltQuery b;
  const char* nocase = q.case_insensitive ? " COLLATE NOCASE" : "";
  // The extent flag is literal so that the planner may use the partial index of unarchived extents.
  std::string where = std::string("i.subclient=? AND i.is_extent=") + (q.extents ? "1" : "0");
  b.num(static_cast<int64_t>(q.subclient));
  if (q.content_id) { where += " AND i.object_guid=?"; b.str(*q.content_id); }
  // One index per path column, without regard to case: an exact match is looked up in it, then compared.
  if (q.exact_path) {
    where += " AND i.full_path=? COLLATE NOCASE";
    b.str(*q.exact_path);
    if (!q.case_insensitive) { where += " AND i.full_path=?"; b.str(*q.exact_path); }
  }
  if (q.parent_guid) {
    // An extent belongs to the file named by its object GUID; some writers also name the file as
    // the extent's parent.
    where += q.extents ? " AND (i.object_guid=? OR i.parent_guid=?)" : " AND i.parent_guid=?";
    b.str(*q.parent_guid);
    if (q.extents) b.str(*q.parent_guid);
  }
  if (q.browse_path) {
    where += " AND i.dir_path=? COLLATE NOCASE";
    b.str(*q.browse_path);
    if (!q.case_insensitive) { where += " AND i.dir_path=?"; b.str(*q.browse_path); }
  }
  if (q.not_backed_up) where += " AND i.afile_id=0";
  std::string window;
  for (const auto& r : q.vtime_sec_ranges) {
    window += " AND n.vtime_sec BETWEEN ? AND ?";
    where += " AND i.vtime_sec BETWEEN ? AND ?";
    b.num(r.first);
    b.num(r.second);
  }
  if (q.none_visible) where += " AND 0";
  if (q.data_types) { add_in(&where, "data_type", *q.data_types); for (int64_t v : *q.data_types) b.num(v); }
  if (q.cistates) { add_in(&where, "cistate", *q.cistates); for (int64_t v : *q.cistates) b.num(v); }
  // Whether a newer version of the same object (of the same extent of a file) lies in the window;
  // its '?'s take the window's bounds.
  std::string superseded = " EXISTS (SELECT 1 FROM items n WHERE n.subclient=i.subclient AND"
                           " n.object_guid=i.object_guid AND n.is_extent=i.is_extent";
  if (q.extents) superseded += " AND n.extent_number=i.extent_number";
  superseded += " AND (n.vtime>i.vtime OR (n.vtime=i.vtime AND n.id>i.id))" + window + ")";
  if (!q.all_versions) {
    // Only the newest version of each object (of each extent of a file) within the time window.
    where += " AND NOT" + superseded;
    for (const auto& r : q.vtime_sec_ranges) { b.num(r.first); b.num(r.second); }
  }
  const char* sort_col = q.sort == StoreQuery::Sort::kVersionTime    ? "vtime"
                         : q.sort == StoreQuery::Sort::kExtentNumber ? "extent_number"
                         : q.sort == StoreQuery::Sort::kName         ? "leaf_name"
                                                                     : "id";
  std::string order = std::string(" ORDER BY ") + sort_col + (q.sort_desc ? " DESC" : " ASC") + ", id ASC";
  std::string cols = std::string("SELECT ") + kColumns;
  if (q.group == StoreQuery::Group::kNone) {
    b.sql = cols + " FROM items i WHERE " + where + order + " LIMIT ? OFFSET ?";
  } else {
    std::string part = q.group == StoreQuery::Group::kPath ? std::string("i.full_path") + nocase
                                                            : std::string("i.extent_number");
    // Of a group, the items that hold its path at the end of the window come first: a version
    // deleted by then is hidden from the searcher, and one that a newer version of its object
    // replaced is no longer where the object is; neither may take the place of the live item.
    int64_t window_end = INT64_MAX;
    for (const auto& r : q.vtime_sec_ranges) window_end = std::min(window_end, r.second);
    b.sql = cols + " FROM (SELECT i.*, ROW_NUMBER() OVER (PARTITION BY " + part +
            " ORDER BY (i.dtime > 0 AND i.dtime <= ?) ASC," + superseded +
            " ASC, i.vtime DESC, i.id DESC) AS rn FROM items i WHERE " + where + ") WHERE rn <= ?" + order +
            " LIMIT ? OFFSET ?";
    std::vector<BuiltQuery::Binding> first{{false, 0, window_end}};
    for (const auto& r : q.vtime_sec_ranges) {
      first.push_back({false, 0, r.first});
      first.push_back({false, 0, r.second});
    }
    b.order.insert(b.order.begin(), first.begin(), first.end());
    b.num(q.group_limit);
  }
  b.num(q.rows);
  b.num(q.start);
  return b;
}

std::unique_ptr<Conn> open_conn(const std::string& path, bool create, bool durable, std::string* error) {
  auto conn = std::make_unique<Conn>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &conn->db, flags, nullptr) != SQLITE_OK) {
    *error = "cannot open [" + path + "]: " + (conn->db ? conn->error() : "out of memory");
    return nullptr;
  }
  sqlite3_busy_timeout(conn->db, 10000);
  // In WAL mode FULL syncs the log at every commit; NORMAL only at checkpoints.
  const char* setup = durable ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-16384;"
                              : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-16384;";
  if (!conn->exec(setup)) {
    *error = "cannot set up [" + path + "]: " + conn->error();
    return nullptr;
  }
  return conn;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Store

Store::Store(std::string path) : path_(std::move(path)) {}
Store::~Store() = default;

std::unique_ptr<Store> Store::Open(const std::string& path, bool durable, std::string* error) {
  std::unique_ptr<Store> store(new Store(path));
  store->writer_ = open_conn(path, true, durable, error);
  if (!store->writer_) return nullptr;
  if (!store->writer_->exec(kSchema)) {
    *error = "cannot create the schema in [" + path + "]: " + store->writer_->error();
    return nullptr;
  }
  return store;
}

std::string Store::root_guid(uint64_t subclient) { return "root-" + std::to_string(subclient); }
std::string Store::root_version_guid(uint64_t subclient) {
  return "root-version-" + std::to_string(subclient);
}
std::string Store::derived_version_guid(const std::string& object_guid, bool extent, int64_t extent_number) {
  // The extent number keeps the extents of one file apart (and apart from the file itself), which
  // one row per (subclient, version GUID) requires.
  return extent ? object_guid + "#extent" + std::to_string(extent_number) : object_guid;
}

// Moves write_gen_ on when a write begins and again when it has ended, whatever its outcome.
struct write_scope {
  std::atomic<uint64_t>& gen;
  explicit write_scope(std::atomic<uint64_t>& g) : gen(g) { ++gen; }
  ~write_scope() { ++gen; }
};

std::string Store::ensure_root(uint64_t subclient, const std::string& sync_folder) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  write_scope writing(write_gen_);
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
  if (err.empty()) err = Applier(c, subclient).root_moved(sync_folder);
  if (err.empty() && !c->exec("COMMIT")) err = "cannot commit: " + c->error();
  if (err.empty()) return "";
  c->exec("ROLLBACK");  // result not examined: a failed rollback leaves nothing behind
  return "subclient " + std::to_string(subclient) + ": " + err;
}

std::string Store::apply_collect(uint64_t subclient, std::string_view content, uint64_t* lines) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  write_scope writing(write_gen_);
  Conn* c = writer_.get();
  if (!c->exec("BEGIN IMMEDIATE")) return "cannot begin: " + c->error();
  Applier applier(c, subclient);
  std::string err;
  size_t line_no = 0;
  uint64_t applied = 0;
  CollectEntry entry;
  while (!content.empty() && err.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    ++line_no;
    if (line.empty()) continue;
    if (nl == std::string_view::npos) err = "last line has no newline";
    if (err.empty()) err = parse_collect_line(line, &entry);
    if (err.empty()) err = applier.apply(entry);
    if (!err.empty()) err = "line " + std::to_string(line_no) + ": " + err;
    ++applied;
  }
  if (err.empty() && !c->exec("COMMIT")) err = "cannot commit: " + c->error();
  if (!err.empty()) c->exec("ROLLBACK");  // result not examined: a failed rollback leaves nothing
  if (err.empty() && lines) *lines = applied;
  return err;
}

uint64_t Store::disk_bytes() const {
  uint64_t total = 0;
  for (const std::string& file : {path_, path_ + "-wal"}) {
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

std::unique_ptr<Conn> Store::take_reader(std::string* error) {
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

void Store::give_reader(std::unique_ptr<Conn> conn) {
  std::lock_guard<std::mutex> lock(readers_mutex_);
  readers_.push_back(std::move(conn));
}

namespace {

// A search's statement and bindings without its page (the last two numbers bound), as a cache key.
std::string whole_key(const BuiltQuery& b) {
  std::string key = b.sql;
  for (size_t k = 0; k + 2 < b.order.size(); ++k) {
    const BuiltQuery::Binding& bind = b.order[k];
    key += '\0';
    key += bind.text ? "t" + std::to_string(b.texts[bind.index].size()) + ":" + b.texts[bind.index]
                     : "n" + std::to_string(bind.number);
  }
  return key;
}

constexpr size_t kWholeResultsKept = 4;

void take_page(const std::vector<StoredItem>& all, int64_t start, int64_t rows, std::vector<StoredItem>* out) {
  const size_t from = std::min(all.size(), static_cast<size_t>(start));
  const size_t to = rows < 0 ? all.size() : std::min(all.size(), from + static_cast<size_t>(rows));
  out->insert(out->end(), all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

// A first page is searched as asked (a find wants one row). A later page is cut from the whole
// ordered result, computed once per store state: the answer is the same, but a browse of n children
// no longer sorts all n for each of its n / rows pages.
std::string Store::search(const StoreQuery& query, std::vector<StoredItem>* out) {
  if (query.start <= 0) return run_search(build_search(query), out);
  StoreQuery whole = query;
  whole.start = 0;
  whole.rows = -1;  // no limit
  const BuiltQuery built = build_search(whole);
  const std::string key = whole_key(built);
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
  if (std::string err = run_search(built, &r.rows); !err.empty()) return err;
  take_page(r.rows, query.start, query.rows, out);
  std::lock_guard<std::mutex> lock(pages_mutex_);
  pages_.push_front(std::move(r));
  if (pages_.size() > kWholeResultsKept) pages_.pop_back();
  return "";
}

std::string Store::run_search(const BuiltQuery& b, std::vector<StoredItem>* out) {
  std::string err;
  std::unique_ptr<Conn> conn = take_reader(&err);
  if (!conn) return err;
  {
    Query q(conn.get(), b.sql);
    if (!q.ok()) {
      err = "search statement refused: " + conn->error();
    } else {
      b.bind_all(q);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) out->push_back(row_from(q));
      if (rc != SQLITE_DONE) err = "search failed: " + conn->error();
    }
  }
  give_reader(std::move(conn));
  return err;
}

std::string Store::query_plan(const StoreQuery& query) {
  std::string err, plan;
  std::unique_ptr<Conn> conn = take_reader(&err);
  if (!conn) return "";
  BuiltQuery b = build_search(query);
  {
    Query q(conn.get(), "EXPLAIN QUERY PLAN " + b.sql);
    if (q.ok()) {
      b.bind_all(q);
      while (q.step() == SQLITE_ROW) plan += q.s(3) + "\n";
    }
  }
  give_reader(std::move(conn));
  return plan;
}

std::vector<StoredItem> Store::items(uint64_t subclient) {
  std::vector<StoredItem> out;
  std::lock_guard<std::mutex> lock(writer_mutex_);
  Query q(writer_.get(), std::string("SELECT ") + kColumns + " FROM items WHERE subclient=? ORDER BY id");
  q.bind(static_cast<int64_t>(subclient));
  while (q.step() == SQLITE_ROW) out.push_back(row_from(q));
  return out;
}

bool Store::set_archive_file(uint64_t subclient, const std::string& version_guid, int64_t afile_id) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  write_scope writing(write_gen_);
  Query q(writer_.get(), "UPDATE items SET afile_id=? WHERE subclient=? AND version_guid=? AND is_extent=1");
  q.bind(afile_id).bind(static_cast<int64_t>(subclient)).bind(version_guid);
  return q.run() && sqlite3_changes(writer_->db) > 0;
}

}  // namespace iiface_server
