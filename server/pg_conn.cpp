/*
 * Runs SQL and bulk copies over one libpq session. Each distinct SQL text is prepared once per
 * session and then executed by name, with its result owned by a PgResult. A copy may be left
 * unfinished on purpose; the next run, exec or copy_in first collects its outcome through drain,
 * so a late failure shows up there. Nothing here locks, so a connection must not be used by two
 * threads at once.
 */
#ifdef IIFACE_WITH_PG
#include "pg_conn.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>

namespace iiface_server {

// Builds a PostgreSQL array literal: the items a,b and c"d become {"a,b","c\"d"}, and no items
// give {}. Quoting each item keeps commas and braces as text and stops the word NULL from being
// read as a null.
PgParams& PgParams::add_array(const std::vector<std::string>& items) {
  std::string text = "{";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) text += ',';
    text += '"';
    for (char c : items[k]) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  text += '}';
  return put(std::move(text), false);
}

PgResult::~PgResult() {
  if (r_) PQclear(r_);
}
PgResult& PgResult::operator=(PgResult&& o) noexcept {
  if (this != &o) {
    if (r_) PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}
// A null result counts as a failure, so a default-made PgResult can stand for a statement that did
// not succeed.
bool PgResult::ok() const {
  if (!r_) return false;
  ExecStatusType st = PQresultStatus(r_);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}
int PgResult::rows() const { return r_ ? PQntuples(r_) : 0; }
// The row and column must exist. An SQL NULL reads as 0 here and as an empty string in s(), so
// only is_null tells them apart.
int64_t PgResult::i(int row, int col) const { return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10); }
std::string PgResult::s(int row, int col) const {
  return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
}
bool PgResult::is_null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
int64_t PgResult::affected() const { return r_ ? std::strtoll(PQcmdTuples(r_), nullptr, 10) : 0; }
std::string PgResult::sqlstate() const {
  const char* state = r_ ? PQresultErrorField(r_, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

std::unique_ptr<PgConn> PgConn::Connect(const std::string& url, std::string* error) {
  std::unique_ptr<PgConn> c(new PgConn());
  c->conn_ = PQconnectdb(url.c_str());
  // libpq returns a handle even for a failed connection; it holds the reason, and the destructor
  // of c frees it on the early return.
  if (!c->conn_ || PQstatus(c->conn_) != CONNECTION_OK) {
    *error = "cannot connect to the PostgreSQL store: " + (c->conn_ ? c->error() : std::string("out of memory"));
    return nullptr;
  }
  // Notices (a table that already exists, for instance) are not errors; they stay off stderr.
  PQsetNoticeProcessor(c->conn_, [](void*, const char*) {}, nullptr);
  return c;
}

PgConn::~PgConn() {
  if (conn_) PQfinish(conn_);
}

// A message saved by drain comes first, since a later statement may have replaced the connection's
// own. Otherwise line breaks and the indent after them become "; ", and a trailing one is dropped.
std::string PgConn::error() const {
  if (!last_error_.empty()) return last_error_;
  // On one line: libpq's messages run over several, which a log line or an answer must not.
  std::string raw = conn_ ? PQerrorMessage(conn_) : "no connection", text;
  for (size_t k = 0; k < raw.size(); ++k) {
    if (raw[k] != '\n') {
      text += raw[k] == '\t' ? ' ' : raw[k];
      continue;
    }
    while (k + 1 < raw.size() && (raw[k + 1] == '\t' || raw[k + 1] == ' ')) ++k;
    if (k + 1 < raw.size()) text += "; ";
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool PgConn::broken() const { return !conn_ || PQstatus(conn_) != CONNECTION_OK; }

bool PgConn::reconnect() {
  prepared_.clear();  // statements are prepared per session
  PQreset(conn_);
  return !broken();
}

// The statement is sent even when the pending copy failed, but its result is then discarded and
// error() gives the copy's message.
PgResult PgConn::run(const std::string& sql, const PgParams& params) {
  last_error_.clear();
  const bool drained = drain();
  PgResult result = run_prepared(sql, params);
  return drained ? std::move(result) : PgResult();
}

PgResult PgConn::run_prepared(const std::string& sql, const PgParams& params) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    // Only successful prepares enter the map, so a failed one leaves its number free for the next.
    std::string name = "s" + std::to_string(prepared_.size() + 1);
    PgResult prep(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr));
    if (!prep.ok()) return prep;  // error() has the reason
    it = prepared_.emplace(sql, name).first;
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const auto& v : params.values()) {
    // These pointers reach into params, which must outlive the call; a null pointer sends SQL
    // NULL.
    values.push_back(v ? v->c_str() : nullptr);
    lengths.push_back(v ? static_cast<int>(v->size()) : 0);
  }
  return PgResult(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()), values.data(),
                                 lengths.data(), params.formats().data(), 0));
}

bool PgConn::exec(const char* sql) {
  last_error_.clear();
  const bool drained = drain();
  PgResult r(PQexec(conn_, sql));
  // After a failed copy this is false even though the statement ran, so a ROLLBACK still takes
  // effect.
  return drained && r.ok();
}

bool PgConn::drain() {
  if (!copy_pending_) return true;
  copy_pending_ = false;
  bool ok = true;
  // libpq accepts no new command until PQgetResult has returned null, so the loop goes on after a
  // failure and keeps the first message.
  while (PGresult* r = PQgetResult(conn_)) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK && ok) {
      ok = false;
      last_error_ = PQresultErrorMessage(r);
    }
    PQclear(r);
  }
  return ok;
}

// With wait false, true means only that the data was handed over; the server may still reject it.
bool PgConn::copy_in(const std::string& copy_sql, const std::string& data, bool wait) {
  last_error_.clear();
  if (!drain()) return false;
  PGresult* start = PQexec(conn_, copy_sql.c_str());
  bool started = start && PQresultStatus(start) == PGRES_COPY_IN;
  if (start) PQclear(start);
  if (!started) return false;
  constexpr size_t kChunk = 1u << 20;
  bool sent = true;
  for (size_t pos = 0; sent && pos < data.size(); pos += kChunk) {
    size_t n = std::min(kChunk, data.size() - pos);
    sent = PQputCopyData(conn_, data.data() + pos, static_cast<int>(n)) == 1;
  }
  // Passing a message instead of null makes the server fail the copy, so partial data is not kept.
  if (PQputCopyEnd(conn_, sent ? nullptr : "the data could not be sent") != 1) return false;
  copy_pending_ = true;
  return (!wait || drain()) && sent;
}

std::string unescape_bytea(const std::string& text) {
  size_t n = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &n);
  if (!bytes) return "";
  // The length is passed on because the bytes may include zeros.
  std::string out(reinterpret_cast<const char*>(bytes), n);
  PQfreemem(bytes);
  return out;
}

// Escapes what COPY's text format treats as special, so a tab within a value does not start a new
// column and a literal \N is not read as null. The caller adds the separators.
void append_copy_text(std::string* out, const std::string& value) {
  for (char c : value) {
    switch (c) {
      case '\\': *out += "\\\\"; break;
      case '\t': *out += "\\t"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      default: *out += c;
    }
  }
}

}  // namespace iiface_server
#endif
