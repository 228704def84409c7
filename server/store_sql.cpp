#include "store_sql.h"

#include <algorithm>

#include "store_apply.h"

namespace iiface_server {

namespace {

void add_in(std::string* where, const char* column, const std::vector<int64_t>& values, bool pg) {
  if (pg) {
    *where += std::string(" AND i.") + column + " IN (";
    for (size_t k = 0; k < values.size(); ++k) *where += k ? ",?" : "?";
    *where += ")";
    return;
  }
  const std::string eq = std::string("i.") + column + "=?";
  *where += " AND (";
  for (size_t k = 0; k < values.size(); ++k) *where += (k ? " OR " : "") + eq;
  *where += ")";
}

// The text of each construct that the dialects spell differently. SQLite compares without regard
// to case by NOCASE against NOCASE indexes; PostgreSQL by lower() against expression indexes on
// lower() (ASCII folding alike in the C locale the store asks for), and it orders names byte by
// byte as SQLite's BINARY does.
struct Spelling {
  bool pg;
  std::string nocase_eq(const char* column) const {
    return pg ? std::string(" AND lower(") + column + ")=lower(?)" : std::string(" AND ") + column + "=? COLLATE NOCASE";
  }
  std::string nocase(const std::string& column) const {
    return pg ? "lower(" + column + ")" : column + " COLLATE NOCASE";
  }
  const char* nothing() const { return pg ? " AND false" : " AND 0"; }
  const char* name_order() const { return pg ? "leaf_name COLLATE \"C\"" : "leaf_name"; }
  const char* group_alias() const { return pg ? " AS g" : ""; }
};

}  // namespace

BuiltQuery build_search(const StoreQuery& q, SqlDialect dialect) {
  const Spelling sp{dialect == SqlDialect::kPostgres};
  BuiltQuery b;
  // The extent flag is literal so that the planner may use the partial index of unarchived extents.
  std::string where = std::string("i.subclient=? AND i.is_extent=") + (q.extents ? "1" : "0");
  b.num(static_cast<int64_t>(q.subclient));
  if (q.content_id) { where += " AND i.object_guid=?"; b.str(*q.content_id); }
  // One index per path column, without regard to case: an exact match is looked up in it, then compared.
  if (q.exact_path) {
    where += sp.nocase_eq("i.full_path");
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
    where += sp.nocase_eq("i.dir_path");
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
  if (q.none_visible) where += sp.nothing();
  if (q.data_types) { add_in(&where, "data_type", *q.data_types, sp.pg); for (int64_t v : *q.data_types) b.num(v); }
  if (q.cistates) { add_in(&where, "cistate", *q.cistates, sp.pg); for (int64_t v : *q.cistates) b.num(v); }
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
                         : q.sort == StoreQuery::Sort::kName         ? sp.name_order()
                                                                     : "id";
  std::string order = std::string(" ORDER BY ") + sort_col + (q.sort_desc ? " DESC" : " ASC") + ", id ASC";
  std::string cols = std::string("SELECT ") + kItemColumns;
  if (q.group == StoreQuery::Group::kNone) {
    b.sql = cols + " FROM items i WHERE " + where + order + " LIMIT ? OFFSET ?";
  } else {
    std::string part = q.group == StoreQuery::Group::kPath ? (q.case_insensitive ? sp.nocase("i.full_path") : "i.full_path")
                                                            : std::string("i.extent_number");
    // Of a group, the items that hold its path at the end of the window come first: a version
    // deleted by then is hidden from the searcher, and one that a newer version of its object
    // replaced is no longer where the object is; neither may take the place of the live item.
    int64_t window_end = INT64_MAX;
    for (const auto& r : q.vtime_sec_ranges) window_end = std::min(window_end, r.second);
    b.sql = cols + " FROM (SELECT i.*, ROW_NUMBER() OVER (PARTITION BY " + part +
            " ORDER BY (i.dtime > 0 AND i.dtime <= ?) ASC," + superseded +
            " ASC, i.vtime DESC, i.id DESC) AS rn FROM items i WHERE " + where + ")" + sp.group_alias() +
            " WHERE rn <= ?" + order + " LIMIT ? OFFSET ?";
    std::vector<BuiltQuery::Binding> first{{false, 0, window_end}};
    for (const auto& r : q.vtime_sec_ranges) {
      first.push_back({false, 0, r.first});
      first.push_back({false, 0, r.second});
    }
    b.order.insert(b.order.begin(), first.begin(), first.end());
    b.num(q.group_limit);
  }
  // SQLite takes a negative limit for none; PostgreSQL refuses it.
  b.num(q.rows < 0 && sp.pg ? INT64_MAX : q.rows);
  b.num(q.start);
  if (sp.pg) b.sql = numbered_parameters(b.sql);
  return b;
}

std::string numbered_parameters(const std::string& sql) {
  std::string out;
  out.reserve(sql.size() + 32);
  int n = 0;
  for (char c : sql) {
    if (c == '?') out += "$" + std::to_string(++n);
    else out += c;
  }
  return out;
}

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

void take_page(const std::vector<StoredItem>& all, int64_t start, int64_t rows, std::vector<StoredItem>* out) {
  const size_t from = std::min(all.size(), static_cast<size_t>(start));
  const size_t to = rows < 0 ? all.size() : std::min(all.size(), from + static_cast<size_t>(rows));
  out->insert(out->end(), all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace iiface_server
