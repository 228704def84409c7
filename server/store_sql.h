// The search statement of a StoreQuery, shared by both engines: SQLite's text is built as it
// always was; PostgreSQL's differs where the dialects do (case-insensitive comparison by lower()
// against expression indexes, byte order of names, numbered parameters).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store.h"

namespace iiface_server {

enum class SqlDialect { kSqlite, kPostgres };

// The statement of a query's shape (search_shape) and where each of its parameters takes its value
// from, so that an engine builds and prepares it once per shape and binds each query's values.
struct BuiltQuery {
  std::string sql;
  enum class From : uint8_t {
    kSubclient, kContentId, kExactPath, kParentGuid, kBrowsePath,  // the query's own values
    kRangeLow, kRangeHigh, kDataType, kCistate,                    // index-th element of a list
    kWindowEnd, kGroupLimit, kRows, kStart
  };
  struct Binding { From from; uint32_t index; };
  std::vector<Binding> order;  // in order of the parameters
  bool pg = false;
  void add(From from, size_t index = 0) { order.push_back({from, static_cast<uint32_t>(index)}); }
  // The text the binding takes from q; null when it takes a number.
  static const std::string* text_of(const StoreQuery& q, const Binding& b);
  int64_t number_of(const StoreQuery& q, const Binding& b) const;
  // Calls stmt.bind(value) for each of q's values in order (the engine's statement type).
  template <class Q>
  void bind_all(const StoreQuery& q, Q& stmt) const {
    for (const Binding& b : order)
      if (const std::string* text = text_of(q, b)) stmt.bind(*text); else stmt.bind(number_of(q, b));
  }
};

BuiltQuery build_search(const StoreQuery& q, SqlDialect dialect);
// What the statement of q depends on: queries of one shape share build_search's SQL and order.
std::string search_shape(const StoreQuery& q);

// A search's shape and values without its page, as a cache key of its whole result.
std::string whole_key(const StoreQuery& q);
// Appends rows [start, start + rows) of all (rows < 0: to the end) to *out.
void take_page(const std::vector<StoredItem>& all, int64_t start, int64_t rows, std::vector<StoredItem>* out);
// SQL with '?' parameters renumbered as $1, $2, ... (the statements hold no '?' in literals).
std::string numbered_parameters(const std::string& sql);

}  // namespace iiface_server
