#include "store_sql.h"

#include <algorithm>

#include "store_apply.h"

namespace iiface_server {

namespace {

using From = BuiltQuery::From;

// A parameter for each of the list's count values.
void add_in(std::string* where, const char* column, size_t count, From from, bool pg, BuiltQuery* b) {
  for (size_t k = 0; k < count; ++k) b->add(from, k);
  if (pg) {
    *where += std::string(" AND i.") + column + " IN (";
    for (size_t k = 0; k < count; ++k) *where += k ? ",?" : "?";
    *where += ")";
    return;
  }
  const std::string eq = std::string("i.") + column + "=?";
  *where += " AND (";
  for (size_t k = 0; k < count; ++k) *where += (k ? " OR " : "") + eq;
  *where += ")";
}

// The low and high bound of each time window, in order.
void add_ranges(size_t count, std::vector<BuiltQuery::Binding>* order) {
  for (size_t k = 0; k < count; ++k) {
    order->push_back({From::kRangeLow, static_cast<uint32_t>(k)});
    order->push_back({From::kRangeHigh, static_cast<uint32_t>(k)});
  }
}

// A count in base 128, so that the shape of a usual query stays short enough for no allocation.
void add_count(std::string* key, size_t n) {
  for (; n >= 0x80; n >>= 7) *key += static_cast<char>(0x80 | (n & 0x7f));
  *key += static_cast<char>(n);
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
  b.pg = sp.pg;
  // The extent flag is literal so that the planner may use the partial index of unarchived extents.
  std::string where = std::string("i.subclient=? AND i.is_extent=") + (q.extents ? "1" : "0");
  b.add(From::kSubclient);
  if (q.content_id) { where += " AND i.object_guid=?"; b.add(From::kContentId); }
  // One index per path column, without regard to case: an exact match is looked up in it, then compared.
  if (q.exact_path) {
    where += sp.nocase_eq("i.full_path");
    b.add(From::kExactPath);
    if (!q.case_insensitive) { where += " AND i.full_path=?"; b.add(From::kExactPath); }
  }
  if (q.parent_guid) {
    // An extent belongs to the file named by its object GUID; some writers also name the file as
    // the extent's parent.
    where += q.extents ? " AND (i.object_guid=? OR i.parent_guid=?)" : " AND i.parent_guid=?";
    b.add(From::kParentGuid);
    if (q.extents) b.add(From::kParentGuid);
  }
  if (q.browse_path) {
    where += sp.nocase_eq("i.dir_path");
    b.add(From::kBrowsePath);
    if (!q.case_insensitive) { where += " AND i.dir_path=?"; b.add(From::kBrowsePath); }
  }
  if (q.not_backed_up) where += " AND i.afile_id=0";
  std::string window;
  const size_t ranges = q.vtime_sec_ranges.size();
  for (size_t k = 0; k < ranges; ++k) {
    window += " AND n.vtime_sec BETWEEN ? AND ?";
    where += " AND i.vtime_sec BETWEEN ? AND ?";
  }
  add_ranges(ranges, &b.order);
  if (q.none_visible) where += sp.nothing();
  if (q.data_types) add_in(&where, "data_type", q.data_types->size(), From::kDataType, sp.pg, &b);
  if (q.cistates) add_in(&where, "cistate", q.cistates->size(), From::kCistate, sp.pg, &b);
  // Whether a newer version of the same object (of the same extent of a file) lies in the window;
  // its '?'s take the window's bounds.
  std::string superseded = " EXISTS (SELECT 1 FROM items n WHERE n.subclient=i.subclient AND"
                           " n.object_guid=i.object_guid AND n.is_extent=i.is_extent";
  if (q.extents) superseded += " AND n.extent_number=i.extent_number";
  superseded += " AND (n.vtime>i.vtime OR (n.vtime=i.vtime AND n.id>i.id))" + window + ")";
  if (!q.all_versions) {
    // Only the newest version of each object (of each extent of a file) within the time window.
    where += " AND NOT" + superseded;
    add_ranges(ranges, &b.order);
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
    b.sql = cols + " FROM (SELECT i.*, ROW_NUMBER() OVER (PARTITION BY " + part +
            " ORDER BY (i.dtime > 0 AND i.dtime <= ?) ASC," + superseded +
            " ASC, i.vtime DESC, i.id DESC) AS rn FROM items i WHERE " + where + ")" + sp.group_alias() +
            " WHERE rn <= ?" + order + " LIMIT ? OFFSET ?";
    std::vector<BuiltQuery::Binding> first{{From::kWindowEnd, 0}};
    add_ranges(ranges, &first);
    b.order.insert(b.order.begin(), first.begin(), first.end());
    b.add(From::kGroupLimit);
  }
  b.add(From::kRows);
  b.add(From::kStart);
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

std::string search_shape(const StoreQuery& q) {
  const bool flags[] = {q.extents,       q.content_id.has_value(), q.exact_path.has_value(), q.parent_guid.has_value(),
                        q.browse_path.has_value(), q.not_backed_up, q.none_visible, q.all_versions,
                        q.case_insensitive, q.sort_desc};
  size_t bits = 0;
  for (bool f : flags) bits = bits << 1 | (f ? 1 : 0);
  std::string key;
  for (size_t n : {bits, static_cast<size_t>(q.sort), static_cast<size_t>(q.group), q.vtime_sec_ranges.size(),
                   q.data_types ? q.data_types->size() + 1 : 0, q.cistates ? q.cistates->size() + 1 : 0})
    add_count(&key, n);
  return key;
}

const std::string* BuiltQuery::text_of(const StoreQuery& q, const Binding& b) {
  switch (b.from) {
    case From::kContentId: return &*q.content_id;
    case From::kExactPath: return &*q.exact_path;
    case From::kParentGuid: return &*q.parent_guid;
    case From::kBrowsePath: return &*q.browse_path;
    default: return nullptr;
  }
}

int64_t BuiltQuery::number_of(const StoreQuery& q, const Binding& b) const {
  switch (b.from) {
    case From::kSubclient: return static_cast<int64_t>(q.subclient);
    case From::kRangeLow: return q.vtime_sec_ranges[b.index].first;
    case From::kRangeHigh: return q.vtime_sec_ranges[b.index].second;
    case From::kDataType: return (*q.data_types)[b.index];
    case From::kCistate: return (*q.cistates)[b.index];
    case From::kWindowEnd: {
      int64_t end = INT64_MAX;
      for (const auto& r : q.vtime_sec_ranges) end = std::min(end, r.second);
      return end;
    }
    case From::kGroupLimit: return q.group_limit;
    // SQLite takes a negative limit for none; PostgreSQL refuses it.
    case From::kRows: return q.rows < 0 && pg ? INT64_MAX : q.rows;
    case From::kStart: return q.start;
    default: return 0;  // a text (text_of)
  }
}

// The shape and then every value but the page's, each text after its length: no two queries share it.
std::string whole_key(const StoreQuery& q) {
  std::string key = search_shape(q);
  auto number = [&key](int64_t v) { key += std::to_string(v) + ","; };
  for (const std::optional<std::string>* text : {&q.content_id, &q.exact_path, &q.parent_guid, &q.browse_path})
    if (*text) key += std::to_string((*text)->size()) + ":" + **text;
  number(static_cast<int64_t>(q.subclient));
  for (const auto& r : q.vtime_sec_ranges) { number(r.first); number(r.second); }
  for (const std::optional<std::vector<int64_t>>* list : {&q.data_types, &q.cistates})
    if (*list) for (int64_t v : **list) number(v);
  number(q.group_limit);
  return key;
}

void take_page(const std::vector<StoredItem>& all, int64_t start, int64_t rows, std::vector<StoredItem>* out) {
  const size_t from = std::min(all.size(), static_cast<size_t>(start));
  const size_t to = rows < 0 ? all.size() : std::min(all.size(), from + static_cast<size_t>(rows));
  out->insert(out->end(), all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace iiface_server
