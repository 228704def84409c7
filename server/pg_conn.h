// A PostgreSQL connection (libpq) with its prepared statements, shared by the store's PostgreSQL
// engine and the transaction table kept in the same database. Values are always bound as
// parameters (text format); nothing becomes SQL text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace iiface_server {

// The values of one statement, in order of its $n.
class PgParams {
 public:
  PgParams& add(int64_t v) { return put(std::to_string(v), false); }
  PgParams& add(const std::string& v) { return put(v, false); }
  PgParams& add_null() { return put(std::nullopt, false); }
  PgParams& add(const std::optional<std::string>& v) { return put(v, false); }
  // Bytes sent as they are (a bytea value in binary format).
  PgParams& add_binary(const std::string& v) { return put(v, true); }
  // For BuiltQuery::bind_all.
  PgParams& bind(int64_t v) { return add(v); }
  PgParams& bind(const std::string& v) { return add(v); }
  // A text[] value from the strings (quoted array literal, bound as one parameter).
  PgParams& add_array(const std::vector<std::string>& items);
  const std::vector<std::optional<std::string>>& values() const { return values_; }
  const std::vector<int>& formats() const { return formats_; }

 private:
  PgParams& put(std::optional<std::string> v, bool binary) {
    values_.push_back(std::move(v));
    formats_.push_back(binary ? 1 : 0);
    return *this;
  }
  std::vector<std::optional<std::string>> values_;
  std::vector<int> formats_;
};

// A statement's result; frees it on destruction.
class PgResult {
 public:
  explicit PgResult(PGresult* r = nullptr) : r_(r) {}
  ~PgResult();
  PgResult(PgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  PgResult& operator=(PgResult&& o) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  bool ok() const;  // the command succeeded (with or without rows)
  int rows() const;
  int64_t i(int row, int col) const;
  std::string s(int row, int col) const;
  bool is_null(int row, int col) const;
  int64_t affected() const;  // rows an INSERT, UPDATE or DELETE touched
  // One row seen as item_from() wants it.
  struct Row {
    const PgResult* r;
    int row;
    int64_t i(int col) const { return r->i(row, col); }
    std::string s(int col) const { return r->s(row, col); }
  };
  Row row(int k) const { return Row{this, k}; }
  std::string sqlstate() const;  // the error's five-character SQLSTATE, "" without one

 private:
  PGresult* r_;
};

class PgConn {
 public:
  // Null and *error when it cannot connect.
  static std::unique_ptr<PgConn> Connect(const std::string& url, std::string* error);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs sql (prepared once per connection) with params.
  PgResult run(const std::string& sql, const PgParams& params = PgParams());
  // Runs a command without parameters (BEGIN, COMMIT, ...); false and error() on failure.
  bool exec(const char* sql);
  // Sends text to a COPY ... FROM STDIN statement; false and error() on failure. Without wait it
  // returns once the data is sent, and the next statement on the connection first takes the COPY's
  // outcome: it fails (its own result dropped) when the COPY did, so that a COMMIT never passes
  // over a COPY that failed.
  bool copy_in(const std::string& copy_sql, const std::string& data, bool wait = true);
  std::string error() const;
  // Whether the connection broke (the server went away); reconnect() opens it again.
  bool broken() const;
  bool reconnect();

 private:
  PgConn() = default;
  // Takes the outcome of a COPY sent without waiting; false and last_error_ when it failed.
  bool drain();
  PgResult run_prepared(const std::string& sql, const PgParams& params);
  PGconn* conn_ = nullptr;
  bool copy_pending_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
  std::string last_error_;
};

// The bytes of a bytea column read in text format.
std::string unescape_bytea(const std::string& text);

// A value in COPY's text format: backslash, tab, newline and carriage return escaped.
void append_copy_text(std::string* out, const std::string& value);

}  // namespace iiface_server
