// The reference index and management server: one HTTP listener (docs/protocol.md) in front of the
// management operations, the transaction queue and the web search over one Store.
//
// Server owns its listener thread, its transaction worker thread and the store. Start() returns
// once the listener is bound; the destructor (or Stop()) stops listening, lets the worker finish the
// collect file it is applying, and closes the store. Transactions still queued at that point are
// dropped unapplied with the SQLite store (their sender never saw them complete, so it sends them
// again) and stay queued for the other servers with the PostgreSQL store (transactions.h).
//
// One server per data directory and per port: Start() takes an exclusive flock on
// <data_dir>/server.lock (held until the store is closed) and listens without SO_REUSEPORT, so a
// second server on either fails instead of sharing the store or splitting the connections.
//
// Thread-safe. Handlers run on the listener's thread pool; the transaction book and the store do
// their own locking. No lock is held while a handler sleeps or waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"
#include "server_config.h"
#include "store.h"
#include "transactions.h"

class CFileLogWriter;
namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace iiface_server {

// A collect file of some 250 000 changes; far more than a generation holds at the default flush count.
constexpr size_t kDefaultMaxBodyBytes = 256u * 1024u * 1024u;

struct ServerOptions {
  std::string data_dir;                  // holds "index.db" and, by default, "server.log"
  // The store: empty for <data_dir>/index.db (SQLite), or a "postgresql://" URL, which several
  // servers may share (the transaction table is then kept in the same database).
  std::string store;
  std::string bind_host = "127.0.0.1";
  int port = 0;                          // 0: a free port
  std::string log_file;                  // empty: <data_dir>/server.log
  int log_level = 1;
  int max_wait_ms = 600000;              // longest long poll a wait may ask for
  size_t max_body_bytes = kDefaultMaxBodyBytes;  // longest request body; a longer one is answered 413
  bool durable = false;                  // every applied transaction is on disk before it is complete
};

// Test controls: what the next requests should suffer. Thread-safe; each call replaces the setting
// of its kind. Reachable in-process and over HTTP from loopback peers.
class Controls {
 public:
  void fail_transactions(int count, int status);  // next count transactions end in status, unapplied
  void refuse_transactions(int count);            // next count submissions get HTTP 500
  void delay(int ms, int count);                  // next count answers wait ms first
  void search_errors(int count, int code, const std::string& text);  // next count searches fail
  void drop(int count);                           // next count requests: connection closed
  // While held, the worker stops before applying the transaction it has taken (status 2), so that
  // others queue up behind it. reset() releases it too.
  void hold_worker(bool on);
  void reset();

  // Consumers, used by the server: each takes one from its count when armed.
  std::optional<int> take_fail_status();
  bool take_refusal();
  int take_delay_ms();
  std::optional<std::pair<int, std::string>> take_search_error();
  bool take_drop();
  // Worker side: blocks while held, until released or *stop.
  void pass_hold(const std::atomic<bool>& stop);
  // Wakes pass_hold() to look at its stop flag again.
  void wake();
  // Test side: waits up to timeout_ms until the worker is held at a transaction; whether it is.
  bool wait_until_held(int timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable hold_changed_;         // hold_ or worker_held_ changed, or wake()
  int fail_count_ = 0, fail_status_ = 4;         // guarded by mutex_
  int refuse_count_ = 0;                         // guarded by mutex_
  int delay_count_ = 0, delay_ms_ = 0;           // guarded by mutex_
  int search_error_count_ = 0, search_error_code_ = 0;  // guarded by mutex_
  std::string search_error_text_;                // guarded by mutex_
  int drop_count_ = 0;                           // guarded by mutex_
  bool hold_ = false, worker_held_ = false;      // guarded by mutex_
};

// Why Start() failed.
enum class StartFailure { kNone, kOther, kDataDirInUse, kCannotListen };

// An exclusive flock(2) on <dir>/server.lock while alive. flock locks belong to the open file, so
// a second lock taken in the same process fails as well as one taken by another process.
class DataDirLock {
 public:
  DataDirLock() = default;
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  // "" once held; otherwise the reason, and *in_use when another holder has it.
  std::string acquire(const std::string& dir, bool* in_use);
  static std::string path_in(const std::string& dir) { return dir + "/server.lock"; }

 private:
  int fd_ = -1;
};

class Server {
 public:
  // Null, *error and (when given) *failure when it cannot start.
  static std::unique_ptr<Server> Start(ServerConfig config, ServerOptions options, std::string* error,
                                       StartFailure* failure = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();
  // Blocks until Stop() is called (from a signal watcher or another thread).
  void Wait();

  int port() const { return port_; }
  std::string base_url() const;  // "http://HOST:PORT/"
  const ServerConfig& config() const { return config_; }
  const ServerOptions& options() const { return options_; }
  Controls& controls() { return controls_; }
  Store& store() { return *store_; }

  // Every stored version of the subclient with its full path, in insertion order.
  std::vector<StoredItem> items(uint64_t subclient) { return store_->items(subclient); }
  // The last transaction submitted for the subclient, if any since the start.
  std::optional<TransactionInfo> last_transaction(uint64_t subclient);
  // Writes the host configuration for the library to path. "" or the reason.
  std::string write_host_config(const std::string& path, const std::string& log_file, int log_level,
                                const std::map<std::string, std::string>& wexa) const;

  // The transaction protocol, also used by the HTTP handlers.
  // Submission: 0 and *id, or 3021 when one is open, or 500 when refused (by a control, or by a
  // store that cannot be reached). delivery is the sender's delivery key, "" for none.
  int submit(uint64_t subclient, std::string body, std::string* id, const std::string& delivery = "");
  // Waits up to timeout_ms for the transaction to end; nullopt for an unknown id.
  std::optional<TransactionInfo> wait(uint64_t subclient, const std::string& id, int timeout_ms);
  // Ends the transaction's openness. One still queued is taken off the queue and never applied
  // (status 4); one being applied finishes. nullopt for an unknown id.
  std::optional<TransactionInfo> close(uint64_t subclient, const std::string& id);

 private:
  Server(ServerConfig config, ServerOptions options);
  std::string init(StartFailure* failure);
  void routes();
  void route_transactions();
  void route_search_and_management();
  void route_controls();
  void route_metrics();
  using BodyHandler = std::function<void(const httplib::Request&, std::string& body, httplib::Response&)>;
  // A POST route whose body is read with the size bound (max_body_bytes) before handler sees it.
  void post_with_body(const std::string& pattern, BodyHandler handler);
  void refuse_long_body(const httplib::Request& req, httplib::Response& res);  // 413, connection closed
  MetricGauges gauges();
  void worker();
  void log(int level, const char* function, int line, const std::string& text);

  const ServerConfig config_;
  const ServerOptions options_;
  DataDirLock lock_;  // declared before the store so that it is released after the store closes
  std::unique_ptr<CFileLogWriter> log_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<httplib::Server> http_;
  Controls controls_;
  Metrics metrics_;
  int port_ = 0;
  std::thread listener_;
  std::thread worker_thread_;
  std::atomic<bool> stopping_{false};
  const std::string id_prefix_;  // distinguishes transaction ids across restarts

  std::unique_ptr<TransactionBook> book_;
  std::mutex state_mutex_;
  std::condition_variable state_changed_;  // stopped
  bool stopped_ = false;                   // guarded by state_mutex_
};

}  // namespace iiface_server
