// The transaction table of the server (docs/protocol.md): submissions, the queue the worker takes
// them from, their statuses and the one open transaction per subclient. Two books keep it: in the
// process (with the SQLite store: one server per store), or in the PostgreSQL database beside the
// store, where every server process that shares the database sees and answers the same table and
// a transaction queued through one process is applied by whichever worker takes it first.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace iiface_server {

// Transaction states (the processing status of docs/protocol.md).
enum TransactionStatus { kQueued = 1, kRunning = 2, kCompleted = 3, kFailed = 4 };

struct TransactionInfo {
  std::string id;
  uint64_t subclient = 0;
  int status = kQueued;
  bool open = true;
  std::string failure;  // why a failed transaction failed
};

struct Submission {
  uint64_t subclient = 0;
  std::string body;
  std::string delivery;          // the sender's delivery key; "" when it sent none
  std::optional<int> forced;     // set by the fail_transactions test control
};

// A transaction the worker took to apply.
struct Claimed {
  std::string id;
  uint64_t subclient = 0;
  std::string body;
  std::optional<int> forced;
  // The key the store records with the applied file, so that the same delivery is never applied
  // twice: the sender's delivery key, or (in the database book, whose transactions outlive a
  // process) the transaction's own id; "" for none.
  std::string key;
};

class TransactionBook {
 public:
  virtual ~TransactionBook() = default;
  // 0 and *id; 3021 and *id of the subclient's open transaction; or 500 and *id the reason.
  virtual int submit(Submission s, std::string* id) = 0;
  // Waits up to timeout_ms for the transaction to end; nullopt for an unknown id. Reporting a
  // final status ends the transaction's openness.
  virtual std::optional<TransactionInfo> wait(uint64_t subclient, const std::string& id, int timeout_ms) = 0;
  // Ends the transaction's openness. One still queued is taken off the queue and never applied
  // (status 4, *taken_off); one being applied finishes. nullopt for an unknown id.
  virtual std::optional<TransactionInfo> close(uint64_t subclient, const std::string& id, bool* taken_off) = 0;
  // The last transaction submitted for the subclient.
  virtual std::optional<TransactionInfo> last(uint64_t subclient) = 0;

  // Worker side: blocks until a transaction is to be applied; nullopt once stopped.
  virtual std::optional<Claimed> take() = 0;
  // Records how the taken transaction ended.
  virtual void finish(const Claimed& t, int status, const std::string& failure) = 0;
  // Lets go of a taken transaction unapplied (the server is stopping): the in-process book drops
  // it with the process; the database book leaves it queued for another process.
  virtual void abandon(const Claimed& t) = 0;
  // Ends take() and every wait().
  virtual void stop() = 0;

  virtual uint64_t queue_depth() = 0;
  virtual uint64_t open_count() = 0;
};

// id_prefix tells this run's transaction ids from an earlier run's.
std::unique_ptr<TransactionBook> memory_transaction_book(const std::string& id_prefix);
// The book in the PostgreSQL database at url (its schema created with the store's). Null and
// *error when it cannot connect.
std::unique_ptr<TransactionBook> pg_transaction_book(const std::string& url, const std::string& id_prefix,
                                                     std::string* error);

}  // namespace iiface_server
