// The in-process transaction book: one server owns its store, so its table lives in memory and is
// gone with the process. Transactions still queued when it stops are dropped unapplied: their
// sender never saw them complete, so it sends them again.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "transactions.h"

namespace iiface_server {

namespace {

bool is_final(int status) { return status != kQueued && status != kRunning; }

class MemoryBook : public TransactionBook {
 public:
  explicit MemoryBook(std::string prefix) : id_prefix_(std::move(prefix)) {}

  int submit(Submission s, std::string* id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto open = open_.find(s.subclient);
    if (open != open_.end()) {
      *id = open->second;
      return 3021;
    }
    Transaction t;
    t.info.id = id_prefix_ + "-" + std::to_string(next_seq_++);
    t.info.subclient = s.subclient;
    t.body = std::move(s.body);
    t.key = std::move(s.delivery);
    t.forced_status = s.forced;
    *id = t.info.id;
    // Only open transactions and the last of each subclient are kept.
    auto last = last_.find(s.subclient);
    if (last != last_.end()) transactions_.erase(last->second);
    last_[s.subclient] = *id;
    open_[s.subclient] = *id;
    queue_.push_back(*id);
    transactions_.emplace(*id, std::move(t));
    changed_.notify_all();
    return 0;
  }

  std::optional<TransactionInfo> wait(uint64_t subclient, const std::string& id, int timeout_ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    auto done = [&] {
      auto it = transactions_.find(id);
      return stopped_ || it == transactions_.end() || is_final(it->second.info.status);
    };
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
    auto it = transactions_.find(id);
    if (it == transactions_.end() || it->second.info.subclient != subclient) return std::nullopt;
    TransactionInfo& info = it->second.info;
    if (is_final(info.status) && info.open) {
      info.open = false;
      auto open = open_.find(subclient);
      if (open != open_.end() && open->second == id) open_.erase(open);
    }
    return info;
  }

  std::optional<TransactionInfo> close(uint64_t subclient, const std::string& id, bool* taken_off) override {
    *taken_off = false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = transactions_.find(id);
    if (it == transactions_.end() || it->second.info.subclient != subclient) return std::nullopt;
    Transaction& t = it->second;
    t.info.open = false;
    auto open = open_.find(subclient);
    if (open != open_.end() && open->second == id) open_.erase(open);
    if (t.info.status != kQueued) return t.info;  // one being applied finishes; a final one stays
    // A sender closes a transaction to submit its file again (after a 3021): left on the queue, the
    // same generation would be applied twice.
    queue_.erase(std::remove(queue_.begin(), queue_.end(), id), queue_.end());
    t.info.status = kFailed;
    t.info.failure = "closed before it was applied";
    std::string().swap(t.body);
    *taken_off = true;
    changed_.notify_all();
    return t.info;
  }

  std::optional<TransactionInfo> last(uint64_t subclient) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto last = last_.find(subclient);
    if (last == last_.end()) return std::nullopt;
    auto it = transactions_.find(last->second);
    if (it == transactions_.end()) return std::nullopt;
    return it->second.info;
  }

  std::optional<Claimed> take() override {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (stopped_) return std::nullopt;
      std::string id = queue_.front();
      queue_.pop_front();
      auto it = transactions_.find(id);
      if (it == transactions_.end()) continue;
      it->second.info.status = kRunning;
      Claimed c;
      c.id = id;
      c.subclient = it->second.info.subclient;
      c.body = std::move(it->second.body);
      c.forced = it->second.forced_status;
      c.key = it->second.key;
      return c;
    }
  }

  void finish(const Claimed& t, int status, const std::string& failure) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = transactions_.find(t.id);
    if (it != transactions_.end()) {
      it->second.info.status = status;
      it->second.info.failure = failure;
    }
    changed_.notify_all();
  }

  void abandon(const Claimed&) override {}

  void stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  uint64_t queue_depth() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  uint64_t open_count() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.size();
  }

 private:
  struct Transaction {
    TransactionInfo info;
    std::string body;
    std::string key;
    std::optional<int> forced_status;
  };
  const std::string id_prefix_;
  std::mutex mutex_;
  std::condition_variable changed_;                 // a transaction changed status, or stopped
  std::map<std::string, Transaction> transactions_;  // guarded by mutex_
  std::map<uint64_t, std::string> open_;             // subclient -> open transaction; mutex_
  std::map<uint64_t, std::string> last_;             // subclient -> last transaction; mutex_
  std::deque<std::string> queue_;                    // ids to apply, oldest first; mutex_
  uint64_t next_seq_ = 1;                            // guarded by mutex_
  bool stopped_ = false;                             // guarded by mutex_
};

}  // namespace

std::unique_ptr<TransactionBook> memory_transaction_book(const std::string& id_prefix) {
  return std::make_unique<MemoryBook>(id_prefix);
}

}  // namespace iiface_server
