// The transaction book in the PostgreSQL database that the store uses, shared by every server
// process on it:
// - transactions holds each submission with its body until it ends; open_transactions one row per
//   subclient with an open transaction (its primary key makes the second submission a 3021).
// - A worker takes the oldest queued transaction whose subclient has none older queued, with
//   FOR UPDATE SKIP LOCKED, and holds that row lock (its own connection, its own database
//   transaction) while the store applies the file; the status is written when it is done. A
//   process that dies meanwhile loses its lock and its uncommitted writes, and the row is still
//   queued: another worker takes it. The store records the transaction's key with the applied
//   file, so a file whose application committed just before the death is not applied again.
// - Statuses are read from the database, so a wait or close reaches the same answer through any
//   process. Waits poll it (kPollMs); this process's own finishes wake its waiters at once.
#include "transactions.h"

#ifndef IIFACE_WITH_PG

namespace iiface_server {
std::unique_ptr<TransactionBook> pg_transaction_book(const std::string&, const std::string&, std::string* error) {
  *error = "this server was built without PostgreSQL (libpq) support";
  return nullptr;
}
}  // namespace iiface_server

#else

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "pg_conn.h"

namespace iiface_server {

namespace {

constexpr int kPollMs = 20;

bool is_final(int status) { return status != kQueued && status != kRunning; }

class PgBook : public TransactionBook {
 public:
  PgBook(std::string url, std::string prefix) : url_(std::move(url)), id_prefix_(std::move(prefix)) {}

  std::string connect() {
    std::string err;
    conn_ = PgConn::Connect(url_, &err);
    if (conn_) worker_conn_ = PgConn::Connect(url_, &err);
    return err;
  }

  int submit(Submission s, std::string* id) override {
    std::lock_guard<std::mutex> lock(conn_mutex_);
    PgConn* c = conn(id);
    if (!c) return 500;
    PgResult seq = c->run("SELECT nextval('transactions_seq_seq')");
    if (!seq.ok() || seq.rows() != 1) return refused(c, id);
    const int64_t n = seq.i(0, 0);
    const std::string new_id = id_prefix_ + "-" + std::to_string(n);
    const auto sc = static_cast<int64_t>(s.subclient);
    if (!c->exec("BEGIN")) return refused(c, id);
    PgResult opened = c->run("INSERT INTO open_transactions(subclient, id) VALUES($1, $2)"
                             " ON CONFLICT (subclient) DO NOTHING", PgParams().add(sc).add(new_id));
    if (!opened.ok()) return rolled_back(c, id);
    if (opened.affected() == 0) {
      PgResult r = c->run("SELECT id FROM open_transactions WHERE subclient=$1", PgParams().add(sc));
      c->exec("ROLLBACK");  // result not examined: nothing was written
      if (!r.ok() || r.rows() != 1) return refused(c, id);
      *id = r.s(0, 0);
      return 3021;
    }
    PgParams p;
    p.add(n).add(new_id).add(sc).add_binary(s.body);
    if (s.forced) p.add(static_cast<int64_t>(*s.forced)); else p.add_null();
    p.add(s.delivery);
    // Only the queued ones and the last of each subclient are kept.
    if (!c->run("DELETE FROM transactions WHERE subclient=$1 AND status<>1", PgParams().add(sc)).ok() ||
        !c->run("INSERT INTO transactions(seq, id, subclient, body, forced_status, delivery)"
                " VALUES($1, $2, $3, $4, $5, $6)", p).ok() ||
        !c->exec("COMMIT"))
      return rolled_back(c, id);
    *id = new_id;
    return 0;
  }

  std::optional<TransactionInfo> wait(uint64_t subclient, const std::string& id, int timeout_ms) override {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::optional<TransactionInfo> info = read(subclient, id);
      if (!info) return std::nullopt;
      if (is_final(info->status)) {
        if (info->open) {
          std::lock_guard<std::mutex> lock(conn_mutex_);
          std::string err;
          if (PgConn* c = conn(&err))
            c->run("DELETE FROM open_transactions WHERE subclient=$1 AND id=$2",
                   PgParams().add(static_cast<int64_t>(subclient)).add(id));
          info->open = false;
        }
        return info;
      }
      std::unique_lock<std::mutex> lock(wake_mutex_);
      if (stopped_ || std::chrono::steady_clock::now() >= until) return info;
      woken_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMs)));
    }
  }

  std::optional<TransactionInfo> close(uint64_t subclient, const std::string& id, bool* taken_off) override {
    *taken_off = false;
    {
      std::lock_guard<std::mutex> lock(conn_mutex_);
      std::string err;
      PgConn* c = conn(&err);
      if (!c) return std::nullopt;
      const auto sc = static_cast<int64_t>(subclient);
      c->run("DELETE FROM open_transactions WHERE subclient=$1 AND id=$2", PgParams().add(sc).add(id));
      // A row a worker holds is being applied and is skipped: it finishes.
      PgResult r = c->run("UPDATE transactions SET status=4, failure='closed before it was applied', body=NULL"
                          " WHERE seq=(SELECT seq FROM transactions WHERE id=$1 AND subclient=$2 AND status=1"
                          " FOR UPDATE SKIP LOCKED)", PgParams().add(id).add(sc));
      *taken_off = r.ok() && r.affected() > 0;
    }
    std::optional<TransactionInfo> info = read(subclient, id);
    if (info && !*taken_off && info->status == kQueued) info->status = kRunning;  // held by a worker
    return info;
  }

  std::optional<TransactionInfo> last(uint64_t subclient) override {
    std::string id;
    {
      std::lock_guard<std::mutex> lock(conn_mutex_);
      std::string err;
      PgConn* c = conn(&err);
      if (!c) return std::nullopt;
      PgResult r = c->run("SELECT id FROM transactions WHERE subclient=$1 ORDER BY seq DESC LIMIT 1",
                          PgParams().add(static_cast<int64_t>(subclient)));
      if (!r.ok() || r.rows() != 1) return std::nullopt;
      id = r.s(0, 0);
    }
    return read(subclient, id);
  }

  std::optional<Claimed> take() override {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(wake_mutex_);
        if (stopped_) return std::nullopt;
      }
      if (std::optional<Claimed> c = try_take()) return c;
      std::unique_lock<std::mutex> lock(wake_mutex_);
      if (stopped_) return std::nullopt;
      woken_.wait_for(lock, std::chrono::milliseconds(kPollMs));
    }
  }

  void finish(const Claimed& t, int status, const std::string& failure) override {
    PgParams p;
    p.add(t.id).add(static_cast<int64_t>(status)).add(failure);
    bool ok = worker_conn_->run("UPDATE transactions SET status=$2, failure=$3, body=NULL WHERE id=$1", p).ok() &&
              worker_conn_->exec("COMMIT");
    if (!ok) worker_conn_->exec("ROLLBACK");  // the row stays queued: another take applies it (by its key, once)
    std::lock_guard<std::mutex> lock(wake_mutex_);
    running_.erase(t.id);
    woken_.notify_all();
  }

  void abandon(const Claimed& t) override {
    worker_conn_->exec("ROLLBACK");  // result not examined: the lock ends with the transaction either way
    std::lock_guard<std::mutex> lock(wake_mutex_);
    running_.erase(t.id);
  }

  void stop() override {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    stopped_ = true;
    woken_.notify_all();
  }

  // Those a worker holds are being applied, not waiting: the lock tells them apart.
  uint64_t queue_depth() override {
    return count("SELECT count(*) FROM (SELECT 1 FROM transactions WHERE status=1 FOR KEY SHARE SKIP LOCKED) q");
  }
  uint64_t open_count() override { return count("SELECT count(*) FROM open_transactions"); }

 private:
  // The connection of the requests, reconnected when it broke; null and *error when unreachable.
  PgConn* conn(std::string* error) {
    if (conn_->broken() && !conn_->reconnect()) {
      *error = "the PostgreSQL store is unreachable: " + conn_->error();
      return nullptr;
    }
    return conn_.get();
  }
  int refused(PgConn* c, std::string* why) {
    *why = c->error();
    return 500;
  }
  int rolled_back(PgConn* c, std::string* why) {
    *why = c->error();
    c->exec("ROLLBACK");  // result not examined: nothing of the submission stays
    return 500;
  }

  std::optional<TransactionInfo> read(uint64_t subclient, const std::string& id) {
    std::lock_guard<std::mutex> lock(conn_mutex_);
    std::string err;
    PgConn* c = conn(&err);
    if (!c) return std::nullopt;
    PgResult r = c->run("SELECT t.status, t.failure, o.id IS NOT NULL FROM transactions t LEFT JOIN"
                        " open_transactions o ON o.subclient=t.subclient AND o.id=t.id"
                        " WHERE t.id=$1 AND t.subclient=$2", PgParams().add(id).add(static_cast<int64_t>(subclient)));
    if (!r.ok() || r.rows() != 1) return std::nullopt;
    TransactionInfo info;
    info.id = id;
    info.subclient = subclient;
    info.status = static_cast<int>(r.i(0, 0));
    info.failure = r.s(0, 1);
    info.open = r.s(0, 2) == "t";
    std::lock_guard<std::mutex> wake(wake_mutex_);
    if (info.status == kQueued && running_.count(id)) info.status = kRunning;
    return info;
  }

  std::optional<Claimed> try_take() {
    PgConn* c = worker_conn_.get();
    if (c->broken() && !c->reconnect()) return std::nullopt;
    if (!c->exec("BEGIN")) return std::nullopt;
    PgResult r = c->run("SELECT t.id, t.subclient, t.body, t.forced_status, t.delivery FROM transactions t"
                        " WHERE t.status=1 AND NOT EXISTS (SELECT 1 FROM transactions e WHERE"
                        " e.subclient=t.subclient AND e.status=1 AND e.seq<t.seq)"
                        " ORDER BY t.seq LIMIT 1 FOR UPDATE SKIP LOCKED");
    if (!r.ok() || r.rows() != 1) {
      c->exec("ROLLBACK");  // result not examined: nothing was written
      return std::nullopt;
    }
    Claimed t;
    t.id = r.s(0, 0);
    t.subclient = static_cast<uint64_t>(r.i(0, 1));
    t.body = unescape_bytea(r.s(0, 2));
    if (!r.is_null(0, 3)) t.forced = static_cast<int>(r.i(0, 3));
    t.key = r.s(0, 4).empty() ? "transaction " + t.id : r.s(0, 4);
    std::lock_guard<std::mutex> lock(wake_mutex_);
    running_.insert(t.id);
    return t;
  }

  uint64_t count(const char* sql) {
    std::lock_guard<std::mutex> lock(conn_mutex_);
    std::string err;
    PgConn* c = conn(&err);
    if (!c) return 0;
    PgResult r = c->run(sql);
    return r.ok() && r.rows() == 1 ? static_cast<uint64_t>(r.i(0, 0)) : 0;
  }

  const std::string url_, id_prefix_;
  std::mutex conn_mutex_;
  std::unique_ptr<PgConn> conn_;         // requests; guarded by conn_mutex_
  std::unique_ptr<PgConn> worker_conn_;  // the worker thread's alone
  std::mutex wake_mutex_;
  std::condition_variable woken_;        // this process finished a transaction, or stopped
  std::set<std::string> running_;        // taken by this process's worker; wake_mutex_
  bool stopped_ = false;                 // guarded by wake_mutex_
};

}  // namespace

std::unique_ptr<TransactionBook> pg_transaction_book(const std::string& url, const std::string& id_prefix,
                                                     std::string* error) {
  auto book = std::make_unique<PgBook>(url, id_prefix);
  *error = book->connect();
  if (!error->empty()) return nullptr;
  return book;
}

}  // namespace iiface_server

#endif
