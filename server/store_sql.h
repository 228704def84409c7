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

struct BuiltQuery {
  std::string sql;
  std::vector<std::string> texts;  // bound in order of the parameters, see Binding
  struct Binding { bool text; size_t index; int64_t number; };
  std::vector<Binding> order;
  void num(int64_t v) { order.push_back({false, 0, v}); }
  void str(const std::string& v) { texts.push_back(v); order.push_back({true, texts.size() - 1, 0}); }
  // Calls q.bind(value) for each value in order (the engine's statement type).
  template <class Q>
  void bind_all(Q& q) const {
    for (const Binding& bind : order)
      if (bind.text) q.bind(texts[bind.index]); else q.bind(bind.number);
  }
};

BuiltQuery build_search(const StoreQuery& q, SqlDialect dialect);

// A search's statement and bindings without its page (the last two numbers bound), as a cache key.
std::string whole_key(const BuiltQuery& b);
// Appends rows [start, start + rows) of all (rows < 0: to the end) to *out.
void take_page(const std::vector<StoredItem>& all, int64_t start, int64_t rows, std::vector<StoredItem>* out);
// SQL with '?' parameters renumbered as $1, $2, ... (the statements hold no '?' in literals).
std::string numbered_parameters(const std::string& sql);

}  // namespace iiface_server
