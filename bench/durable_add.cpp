// add_item with durability 1 (nDurability) beside the raw peers of a durable append, measured in the
// same run, interleaved, as medians of 5 repetitions:
//
// 1 thread:  add_item durable  vs  a raw loop of write(2) + fdatasync per line.
// 8 threads: add_item durable  vs  raw group commit: each thread writes its line with write(2), then
//            waits until one fdatasync covers it; one thread at a time syncs everything written so
//            far, and every thread whose line that covers returns with it.
//
// Both sides append the same entry lines to a file of the same kind in the same directory (a real
// disk: the bench directory, BENCH_DIR or the build tree, never a tmpfs, where fdatasync is free).
// Each repetition runs the four in a shuffled order. Goal: add_item at least 0.8 of each peer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "entry_line.h"
#include "file_change.h"
#include "goal_line.h"
#include "iface_peer.h"
#include "log_writer.h"

namespace {

constexpr int kRepetitions = 5;
constexpr int kChangesPerThread1 = 400;   // at 1 thread, a chunk of this many changes per side
constexpr int kChangesPerThread8 = 300;   // at 8 threads, per thread
constexpr int kGeneration = 4096;         // the caches are emptied at this size, untimed

std::string bench_dir() {
  const char* d = getenv("BENCH_DIR");
  std::string base = d != nullptr ? d : ".";
  std::string templ = base + "/durable_add_XXXXXX";
  if (mkdtemp(&templ[0]) == nullptr) {
    perror("mkdtemp");
    std::exit(1);
  }
  return templ;
}

// Runs body(thread) on threads threads at once; the seconds from the start of the first to the end
// of the last.
double timed(int threads, const std::function<void(int)>& body) {
  std::vector<std::thread> pool;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) pool.emplace_back(body, t);
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The library's side: one interface object with a durable journal in dir.
class durable_share {
 public:
  explicit durable_share(const std::string& dir) : dir_(dir) {
    args_ = index_iface_peer::make_args(dir_.c_str(), "share", nullptr, 12, 1u << 14);
    iface_ = std::make_unique<index_iface>(args_);
    peer_ = std::make_unique<index_iface_peer>(*iface_);
    peer_->set_durable(true);
    if (peer_->set_up_local(dir_ + "/collect_file_0000000001") != 0) std::abort();
    peer_->sync_folder() = "/5";
  }
  // Rate of changes per second over threads threads, per_thread changes each.
  double run(int threads, int per_thread) {
    retire();
    const int base = next_;
    next_ += per_thread;
    std::vector<std::vector<index_iface_props>> changes(threads);
    for (int t = 0; t < threads; ++t)
      for (int i = 0; i < per_thread; ++i) changes[t].push_back(file_change(t, base + i));
    std::atomic<bool> failed{false};
    double s = timed(threads, [&](int t) {
      for (const index_iface_props& p : changes[t])
        if (iface_->add_item(p) != 0) failed = true;
    });
    if (failed) {
      fprintf(stderr, "add_item failed\n");
      std::exit(1);
    }
    return threads * per_thread / s;
  }

 private:
  void retire() {
    peer_->cl_lock()->rwlock();
    if (peer_->cur_cache()->count >= kGeneration) {
      peer_->delete_cached_items(peer_->old_cache());
      peer_->delete_cached_items(peer_->old_par_cache());
      peer_->swap_held_generations();
    }
    peer_->cl_lock()->unlock();
  }

  std::string dir_;
  index_iface::args args_;
  std::unique_ptr<index_iface> iface_;
  std::unique_ptr<index_iface_peer> peer_;
  int next_ = 0;
};

// The raw side: the same lines to a plain O_APPEND file.
class raw_file {
 public:
  explicit raw_file(const std::string& path) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) std::abort();
  }
  ~raw_file() { close(fd_); }

  // write(2) and fdatasync per line.
  double run_synced_per_line(int per_thread) {
    std::vector<std::string> lines = lines_for(0, per_thread);
    double s = timed(1, [&](int) {
      for (const std::string& line : lines)
        if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || fdatasync(fd_) != 0)
          std::abort();
    });
    return per_thread / s;
  }

  // write(2), then one fdatasync per batch of the lines written meanwhile.
  double run_group_commit(int threads, int per_thread) {
    std::vector<std::vector<std::string>> lines;
    for (int t = 0; t < threads; ++t) lines.push_back(lines_for(t, per_thread));
    double s = timed(threads, [&](int t) {
      for (const std::string& line : lines[t]) {
        if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
        wait_synced(written_.fetch_add(1) + 1);
      }
    });
    return threads * per_thread / s;
  }

 private:
  std::vector<std::string> lines_for(int thread, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
      out.push_back(build_entry_line(index_iface_props::IDX_OP_ADD, file_change(thread, next_ + i), true, "/5"));
    next_ += n;
    return out;
  }
  void wait_synced(uint64_t mark) {
    std::unique_lock<std::mutex> hold(mu_);
    while (synced_ < mark) {
      if (!syncing_) {
        syncing_ = true;
        const uint64_t upto = written_.load();
        hold.unlock();
        if (fdatasync(fd_) != 0) std::abort();
        hold.lock();
        syncing_ = false;
        synced_ = std::max(synced_, upto);
        cv_.notify_all();
      } else {
        cv_.wait(hold);
      }
    }
  }

  int fd_ = -1;
  int next_ = 0;
  std::atomic<uint64_t> written_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t synced_ = 0;  // guarded by mu_
  bool syncing_ = false;  // guarded by mu_
};

}  // namespace

int main() {
  g_ptrLogWriter = std::make_shared<CFileLogWriter>("", -1);  // errors only, as in production
  const std::string dir = bench_dir();
  durable_share share(dir);
  raw_file raw(dir + "/raw_lines");
  enum { kAdd1, kRaw1, kAdd8, kRaw8 };
  std::vector<std::vector<double>> rates(4);
  std::vector<int> order = {kAdd1, kRaw1, kAdd8, kRaw8};
  std::mt19937 shuffle(12345);
  for (int rep = 0; rep < kRepetitions; ++rep) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (int which : order) {
      double r = which == kAdd1   ? share.run(1, kChangesPerThread1)
                 : which == kRaw1 ? raw.run_synced_per_line(kChangesPerThread1)
                 : which == kAdd8 ? share.run(8, kChangesPerThread8)
                                  : raw.run_group_commit(8, kChangesPerThread8);
      rates[which].push_back(r);
    }
    fprintf(stderr, "repetition %d: add_item 1 thread %.0f/s, raw %.0f/s; add_item 8 threads %.0f/s, raw group %.0f/s\n",
            rep + 1, rates[kAdd1].back(), rates[kRaw1].back(), rates[kAdd8].back(), rates[kRaw8].back());
  }
  const double add1 = bench_goal::median(rates[kAdd1]), raw1 = bench_goal::median(rates[kRaw1]);
  const double add8 = bench_goal::median(rates[kAdd8]), raw8 = bench_goal::median(rates[kRaw8]);
  bench_goal::print("add_item, durability 1, 1 thread", bench_goal::figure(add1, "changes/s"),
                    bench_goal::figure(raw1, "lines/s") + " write(2)+fdatasync per line", add1 / raw1, true, 0.8);
  bench_goal::print("add_item, durability 1, 8 threads", bench_goal::figure(add8, "changes/s"),
                    bench_goal::figure(raw8, "lines/s") + " raw group commit", add8 / raw8, true, 0.8);
  std::string cleanup = "rm -rf '" + dir + "'";
  return system(cleanup.c_str()) == 0 ? 0 : 0;  // a directory left behind is only litter
}
