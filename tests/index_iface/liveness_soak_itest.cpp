// A liveness soak against the reference server over HTTP.
//
// For a bounded time a mutator thread records adds, updates, renames and deletes of files it added
// and flushes now and then, the flush thread runs on a one-second timer and a small trigger, and a
// fault thread injects what a share meets in service: transactions the index server refuses for
// their content, submissions answered with HTTP 500, closed connections, slow answers, the hook file
// coming and going, the index server stopped and started again, and failed or short journal appends.
// Then the faults stop and flush() must converge. The invariants:
// - every acknowledged change is on the index server, unless its object's lines are in a generation
//   set aside; no refused change reaches the index server (each attempt carries values of its own,
//   which are looked for in the store and in every collect file the library kept a copy of);
// - no call took longer than its bound in docs/host_config.md, "How long a call may wait";
// - the share then takes and delivers a fresh change, and a restart of the object loses nothing.
//
// IIFACE_SOAK_SECONDS sets the length (default 40), IIFACE_SOAK_SEED the seed (default random; every
// failure names it). A seed gives the sequence of changes and of faults, not their timing against
// the flush thread and the server, so a failing seed is a lead to play again, not a replay. A call
// that hangs is reported by a watchdog that names it and the seed.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_seam.h"
#include "host_config.h"
#include "log_capture.h"
#include "share_fixture.h"

using namespace iiface_test;

namespace {

using Clock = std::chrono::steady_clock;

const char kContentRoot[] = "/5";  // the share's place in the index (ShareConfig{}'s sync folder)
constexpr uint32_t kFileMode = 0100644;

// The configuration the bounds are computed for.
constexpr long kHttpTimeoutMs = 1500;      // [host] http_timeout_ms
constexpr long kTransactionWaitMs = 3000;  // [host] transaction_wait_ms
constexpr uint32_t kFlushAfterCount = 16;
constexpr int32_t kFlushAfterSeconds = 1;
constexpr long kPollMs = 1000;  // flush()'s poll of a pending generation
// Lock waits and local file work (journal, collect file, copies): nothing holds the lock across a
// network exchange or a sleep, so this is disk time, given generously (sanitizers slow it down).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kLocalMs = 10000;
#else
constexpr long kLocalMs = 2000;
#endif
constexpr long kHangGraceMs = 60000;  // past its bound by this much, a call is taken to hang
constexpr size_t kMaxLive = 80;       // live files the mutator keeps at most
constexpr int kConvergeTries = 20;

// ---- the bounds of docs/host_config.md, "How long a call may wait"

// One delivery attempt: submission, the close of a transaction left open (query, close) and the
// second submission after result 3021, and the wait (transaction_wait_ms plus one exchange).
constexpr long attempt_bound_ms() { return 5 * kHttpTimeoutMs + kTransactionWaitMs; }
// flush(): three attempts (one already running, the retry of the pending generation, the delivery
// of what the call is for), each followed by one poll; each removal of the hook file during the call
// may add a poll.
long flush_bound_ms(long hook_removals) {
  return 3 * (attempt_bound_ms() + kPollMs) + hook_removals * kPollMs + kLocalMs;
}
// A mutation: the throttle delay it slept (counter index.delay_ms) and lock waits.
long mutation_bound_ms(long delay_ms) { return delay_ms + kLocalMs; }
// The destructor: the flush thread ends after at most one more attempt and one poll.
constexpr long destructor_bound_ms() { return attempt_bound_ms() + kPollMs + kLocalMs; }

long env_number(const char* name, long fallback) {
  const char* v = getenv(name);
  return v && *v ? strtol(v, nullptr, 10) : fallback;
}

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// ---- a watchdog for calls that never return

// Each call is registered with its bound; one still running kHangGraceMs past it ends the process
// with its name and the seed, since a hung call would otherwise end only at the CTest timeout.
class Watchdog {
 public:
  explicit Watchdog(std::function<void(const std::string&)> on_hang) : on_hang_(std::move(on_hang)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    thread_.join();
  }
  // Runs fn, registered under what with limit_ms; its duration in ms goes to *elapsed.
  template <typename Fn>
  auto call(const std::string& what, long limit_ms, long* elapsed, Fn fn) {
    const uint64_t id = begin(what, limit_ms);
    const auto start = Clock::now();
    auto r = fn();
    *elapsed = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    end(id);
    return r;
  }

 private:
  struct Running {
    std::string what;
    Clock::time_point deadline;
  };
  uint64_t begin(const std::string& what, long limit_ms) {
    std::lock_guard<std::mutex> l(mu_);
    running_[++seq_] = {what, Clock::now() + std::chrono::milliseconds(limit_ms + kHangGraceMs)};
    return seq_;
  }
  void end(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    running_.erase(id);
  }
  void run() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return;
      for (const auto& kv : running_)
        if (Clock::now() > kv.second.deadline) on_hang_(kv.second.what);
    }
  }
  std::function<void(const std::string&)> on_hang_;
  std::mutex mu_;
  std::map<uint64_t, Running> running_;  // guarded by mu_
  uint64_t seq_ = 0;                     // guarded by mu_
  bool stop_ = false;                    // guarded by mu_
  std::thread thread_;
};

// ---- the model of what the file server was told

struct Dir {
  std::string guid, path;  // path "" for the share root
};

// One file the mutator added (and the index server must end up holding as the model says).
struct File {
  std::string guid, version, name, parent, dir_path;
  int64_t size = 0, vtime = 0, dtime = -1;
  bool live = true;
  int changes = 1;  // acknowledged changes
  std::string path() const { return join(dir_path, name); }
};

// A change refused with a nonzero result, and the value of its own it would have left behind.
struct Refused {
  enum Kind { kAdd, kUpdate, kRename, kDelete } kind;
  std::string guid;
  std::string value;  // the file's GUID, its size, its new name, its deletion time
  int result = 0;
  std::string collect_token() const {
    switch (kind) {
      case kAdd: return "<BAP>" + value + "|";
      case kUpdate: return "<FS>" + value + "|";
      case kRename: return "<LFN>" + value + "|";
      case kDelete: return "<DTIM>" + value + "|";
    }
    return "";
  }
  std::string describe() const {
    static const char* const kNames[] = {"add", "update (size)", "rename (to)", "delete (dtime)"};
    return std::string(kNames[kind]) + " of " + guid + " [" + value + "] refused with " + std::to_string(result);
  }
};

// A call that took longer than its bound.
struct Overrun {
  std::string what;
  long elapsed_ms, bound_ms;
};

// ---- the test

class LivenessSoak : public ShareFixture {
 protected:
  void SetUp() override {
    ShareFixture::SetUp();
    seconds_ = env_number("IIFACE_SOAK_SECONDS", 40);
    seed_ = static_cast<uint32_t>(env_number("IIFACE_SOAK_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
    std::cout << "liveness soak: IIFACE_SOAK_SEED=" << seed_ << " IIFACE_SOAK_SECONDS=" << seconds_ << std::endl;
    // Every delivered collect file is kept, so that refused values can be looked for in them.
    install_config({{"nJournalSaveCount", "0"}}, 1,
                   {{"http_timeout_ms", std::to_string(kHttpTimeoutMs)},
                    {"transaction_wait_ms", std::to_string(kTransactionWaitMs)}});
    ASSERT_EQ(host_config::Get("host", "http_timeout_ms"), std::to_string(kHttpTimeoutMs));
    journal_filter_ = collect_dir() + "/collect_file_";
  }
  void TearDown() override {
    fault_seam::Disarm();
    unlink(hook_file_.c_str());  // absent already is as good
  }

  std::string counter(const std::string& key) {
    std::map<std::string, std::string> c;
    iface_->get_counters(c);
    return c[key];
  }
  long delay_counter() { return std::stol(counter("index.delay_ms")); }

  // Runs one public call under the watchdog and notes it when it took longer than its bound, which
  // depends on the throttle delay the call slept and on the removals of the hook file meanwhile.
  template <typename Fn>
  int timed(const std::string& what, const std::function<long(long delay_ms, long hook_removals)>& bound, Fn fn) {
    const long delay_before = delay_counter();
    const long removals_before = hook_removals_.load();
    long elapsed = 0;
    // The watchdog needs its limit before the delay is known: a minute is left for it.
    const int r = dog_->call(what, bound(0, 0) + 60000, &elapsed, fn);
    const long limit = bound(delay_counter() - delay_before, hook_removals_.load() - removals_before);
    std::lock_guard<std::mutex> l(mu_);
    if (elapsed > limit) overruns_.push_back({what, elapsed, limit});
    if (elapsed * 1000 / limit > longest_permille_) {
      longest_permille_ = elapsed * 1000 / limit;
      longest_ = what + " " + std::to_string(elapsed) + " ms of " + std::to_string(limit);
    }
    return r;
  }
  int timed_mutation(const std::string& what, const std::function<int()>& fn) {
    return timed(what, [](long delay, long) { return mutation_bound_ms(delay); }, fn);
  }
  int timed_flush(const std::string& what, const std::function<int()>& fn) {
    return timed(what, [](long delay, long removals) { return flush_bound_ms(removals) + delay; }, fn);
  }

  // ---- the mutator

  index_iface_props props_of(const File& f) const {
    index_iface_props p;
    p.path = f.path();
    p.object_guid = f.guid;
    p.version_guid = f.version;
    p.parent_guid = f.parent;
    p.mode_valid = true;
    p.mode = kFileMode;
    p.size = f.size;
    p.mtime = 1700000000;
    p.vtime = f.vtime;
    return p;
  }
  const Dir& random_dir(std::mt19937& rng) { return dirs_[rng() % dirs_.size()]; }

  // A refused change; the file server goes on after a short pause, as it would.
  void refuse(Refused r) {
    ++refusals_by_result_[r.result];
    refused_.push_back(std::move(r));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  void add(std::mt19937& rng) {
    File f;
    const int n = ++next_id_;
    f.name = "f" + std::to_string(n);
    f.guid = "O-" + f.name;
    f.version = "V-" + f.name;
    const Dir& d = random_dir(rng);
    f.parent = d.guid;
    f.dir_path = d.path;
    f.size = ++next_value_;
    f.vtime = index_iface_sec_to_ns(1700000000LL + n);
    const index_iface_props p = props_of(f);
    const int r = timed_mutation("add_item " + f.guid, [&] { return iface_->add_item(p); });
    if (r == 0) {
      live_.push_back(f.guid);
      files_[f.guid] = f;
    } else {
      refuse({Refused::kAdd, f.guid, f.guid, r});
    }
  }

  void update(File& f) {
    index_iface_props p = props_of(f);
    p.size = ++next_value_;
    const int r = timed_mutation("update_item " + f.guid, [&] { return iface_->update_item(p); });
    if (r == 0) {
      f.size = p.size;
      ++f.changes;
    } else {
      refuse({Refused::kUpdate, f.guid, std::to_string(p.size), r});
    }
  }

  void rename(std::mt19937& rng, File& f) {
    const Dir& d = random_dir(rng);
    const std::string name = f.name.substr(0, f.name.find('r')) + "r" + std::to_string(++next_value_);
    const std::string old_path = f.path(), old_parent = f.parent;
    index_iface_props p = props_of(f);
    p.path = join(d.path, name);
    p.parent_guid = d.guid;
    p.ctime = 1700000000 + next_value_;
    const bool flush_now = rng() % 20 == 0;
    int r;
    const std::string what = "rename_item " + f.guid + (flush_now ? " (flush_now)" : "");
    if (flush_now)
      r = timed_flush(what, [&] { return iface_->rename_item(p, old_parent, old_path, true); });
    else
      r = timed_mutation(what, [&] { return iface_->rename_item(p, old_parent, old_path, false); });
    if (r == 0) {
      f.name = name;
      f.parent = d.guid;
      f.dir_path = d.path;
      ++f.changes;
    } else {
      refuse({Refused::kRename, f.guid, name, r});
    }
  }

  void remove(size_t at) {
    File& f = files_[live_[at]];
    index_iface_props p = props_of(f);
    p.dtime = 1800000000 + ++next_value_;
    const int r = timed_mutation("delete_item " + f.guid, [&] { return iface_->delete_item(p); });
    if (r == 0) {
      f.live = false;
      f.dtime = p.dtime;
      ++f.changes;
      live_.erase(live_.begin() + static_cast<long>(at));
    } else {
      refuse({Refused::kDelete, f.guid, std::to_string(p.dtime), r});
    }
  }

  void mutate(Clock::time_point end) {
    std::mt19937 rng(seed_);
    while (Clock::now() < end) {
      const unsigned pick = rng() % 100;
      if (live_.empty() || (pick < 32 && live_.size() < kMaxLive)) {
        add(rng);
      } else if (pick < 58) {
        update(files_[live_[rng() % live_.size()]]);
      } else if (pick < 84) {
        rename(rng, files_[live_[rng() % live_.size()]]);
      } else if (pick < 96) {
        remove(rng() % live_.size());
      } else {
        const int r = timed_flush("flush", [&] { return iface_->flush(); });
        ++(r == 0 ? flushes_ok_ : flushes_failed_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 6));
    }
  }

  // ---- the faults

  void set_hook(bool on) {
    if (on) {
      write_text(hook_file_, "");
    } else if (unlink(hook_file_.c_str()) == 0) {
      ++hook_removals_;
    }
  }

  void inject_faults(Clock::time_point end) {
    std::mt19937 rng(seed_ ^ 0x5bd1e995u);
    Clock::time_point hook_until{};
    bool hook = false;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 700));
      if (hook && Clock::now() >= hook_until) {
        set_hook(false);
        hook = false;
      }
      iiface_server::Controls& controls = server().controls();
      const unsigned pick = rng() % 100;
      if (pick < 14) {
        controls.fail_transactions(1 + static_cast<int>(rng() % 4), 4);
        ++injected_["content refusal"];
      } else if (pick < 30) {
        controls.refuse_transactions(1 + static_cast<int>(rng() % 3));
        ++injected_["HTTP 500"];
      } else if (pick < 46) {
        controls.drop(1 + static_cast<int>(rng() % 3));
        ++injected_["dropped connection"];
      } else if (pick < 56) {
        // Some answers slower than an exchange may take, some not.
        controls.delay(100 + static_cast<int>(rng() % (kHttpTimeoutMs + 500)), 1 + static_cast<int>(rng() % 2));
        ++injected_["slow answer"];
      } else if (pick < 68) {
        if (!hook) {
          set_hook(true);
          hook = true;
          hook_until = Clock::now() + std::chrono::milliseconds(200 + rng() % 2500);
          ++injected_["hook file"];
        }
      } else if (pick < 76) {
        server_->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 750));
        restart_server();
        ++injected_["server restart"];
      } else if (pick < 86) {
        fault_seam::ArmError(fault_seam::Op::kFileWrite, 1 + static_cast<int>(rng() % 6), rng() % 2 ? EIO : ENOSPC,
                             journal_filter_, 1 + static_cast<int>(rng() % 2));
        ++injected_["journal append fails"];
      } else if (pick < 91) {
        fault_seam::ArmShortWrite(1 + static_cast<int>(rng() % 6), static_cast<unsigned>(rng() % 40), journal_filter_);
        ++injected_["journal append short"];
      } else if (pick < 93) {
        // A journal that cannot be created at a switch keeps the current one.
        fault_seam::ArmError(fault_seam::Op::kFileOpen, 1, EACCES, journal_filter_);
        ++injected_["journal creation fails"];
      }
    }
    if (hook) set_hook(false);
  }

  void restart_server() {
    for (int k = 0;; ++k) {
      try {
        server_->restart();
        return;
      } catch (const std::exception& e) {
        if (k == 20) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  // ---- the checks

  // Every collect file the library kept: the copies of delivered ones and those of set-aside
  // generations, with their texts.
  std::map<std::string, std::string> kept_collect_files() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(save_base() + "/sent_to_index", ec))
      out[e.path().string()] = read_text(e.path().string());
    for (const std::string& folder : set_aside_folders()) out[folder + "/sent_to_index"] = read_text(folder + "/sent_to_index");
    return out;
  }

  // Objects with a line in a set-aside generation's journal.
  std::set<std::string> set_aside_objects() {
    std::set<std::string> out;
    for (const std::string& folder : set_aside_folders()) {
      const std::string text = read_text(folder + "/journal");
      for (size_t at = text.find("<BAP>"); at != std::string::npos; at = text.find("<BAP>", at + 1)) {
        const size_t start = at + 5;
        out.insert(text.substr(start, text.find('|', start) - start));
      }
    }
    return out;
  }

  // What the store holds of f, against the model; "" when it agrees.
  std::string store_disagrees(const File& f) {
    const auto versions = stored_versions(f.guid);
    std::ostringstream why;
    if (f.live) {
      if (versions.size() != 1) {
        why << versions.size() << " stored versions";
      } else {
        const auto& v = versions[0];
        if (v.version_guid != f.version) why << "version [" << v.version_guid << "] ";
        if (v.full_path != kContentRoot + f.path()) why << "path [" << v.full_path << "] not [" << kContentRoot << f.path() << "] ";
        if (v.size != f.size) why << "size [" << v.size << "] not [" << f.size << "] ";
        if (v.dtime > 0) why << "deleted at [" << v.dtime << "] ";
      }
    } else {
      for (const auto& v : versions)
        if (v.dtime != f.dtime) why << "version [" << v.version_guid << "] dtime [" << v.dtime << "] not [" << f.dtime << "] ";
    }
    return why.str();
  }

  // Every acknowledged change is on the index server unless its object was set aside.
  void check_acknowledged(const std::set<std::string>& excused, const std::string& when) {
    int wrong = 0;
    for (const auto& kv : files_) {
      if (excused.count(kv.first)) continue;
      const std::string why = store_disagrees(kv.second);
      if (why.empty()) continue;
      if (++wrong <= 10)
        ADD_FAILURE() << when << ": " << kv.first << " (" << (kv.second.live ? "live at " + kv.second.path() : "deleted")
                      << ", " << kv.second.changes << " acknowledged changes): " << why;
    }
    EXPECT_EQ(wrong, 0) << when << ": acknowledged changes missing from the index server";
  }

  // No refused change is on the index server or in any collect file the library kept.
  void check_refused(const std::map<std::string, std::string>& collect_files) {
    const auto items = stored();
    int wrong = 0;
    for (const Refused& r : refused_) {
      std::string where;
      for (const auto& kv : collect_files)
        if (kv.second.find(r.collect_token()) != std::string::npos) where += " in " + kv.first;
      for (const auto& it : items) {
        const bool hit = (r.kind == Refused::kAdd && it.object_guid == r.guid) ||
                         (r.kind == Refused::kRename && it.leaf_name == r.value) ||
                         (r.kind == Refused::kUpdate && it.object_guid == r.guid && std::to_string(it.size) == r.value) ||
                         (r.kind == Refused::kDelete && it.object_guid == r.guid && std::to_string(it.dtime) == r.value);
        if (hit) where += " on the index server";
      }
      if (where.empty()) continue;
      if (++wrong <= 10) ADD_FAILURE() << r.describe() << ", yet found" << where;
    }
    EXPECT_EQ(wrong, 0) << "refused changes that reached the index server";
  }

  void report_overruns() {
    std::lock_guard<std::mutex> l(mu_);
    for (size_t k = 0; k < overruns_.size() && k < 10; ++k)
      ADD_FAILURE() << overruns_[k].what << " took " << overruns_[k].elapsed_ms << " ms, its bound is "
                    << overruns_[k].bound_ms << " ms";
    EXPECT_TRUE(overruns_.empty()) << overruns_.size() << " calls took longer than their bound";
  }

  uint32_t seed_ = 0;
  long seconds_ = 0;
  std::string journal_filter_;
  Watchdog* dog_ = nullptr;  // the test body's
  std::unique_ptr<index_iface> iface_;
  std::vector<Dir> dirs_;
  // The mutator's, read by the test body once it has ended.
  std::map<std::string, File> files_;
  std::vector<std::string> live_;
  std::vector<Refused> refused_;
  std::map<int, int> refusals_by_result_;
  int next_id_ = 0;
  int64_t next_value_ = 1000000;  // sizes, name suffixes and deletion times, never repeated
  int flushes_ok_ = 0, flushes_failed_ = 0;
  // The fault thread's.
  std::map<std::string, int> injected_;
  std::atomic<long> hook_removals_{0};
  std::mutex mu_;
  std::vector<Overrun> overruns_;  // guarded by mu_
  long longest_permille_ = -1;     // guarded by mu_; the call closest to its bound, in 1/1000 of it
  std::string longest_;            // guarded by mu_; that call
};

TEST_F(LivenessSoak, faults_come_and_go_and_the_share_stays_live_and_loses_nothing_acknowledged) {
  SCOPED_TRACE("IIFACE_SOAK_SEED=" + std::to_string(seed_));
  ScopedLogCapture errors(-1);  // errors only, kept in memory: shown when the soak fails
  // The interface object and its flush thread end before the capture does, however the body ends.
  struct EndsFirst {
    std::unique_ptr<index_iface>& iface;
    ~EndsFirst() { iface.reset(); }
  } ends_first{iface_};
  auto log_tail = [&errors] {
    const auto lines = errors.log().lines();
    std::ostringstream out;
    for (size_t k = lines.size() > 40 ? lines.size() - 40 : 0; k < lines.size(); ++k) out << "  " << lines[k].text << "\n";
    return out.str();
  };
  // Declared after what it reports, so that it ends first.
  Watchdog dog([this, &log_tail](const std::string& what) {
    std::cerr << "liveness soak: [" << what << "] has not returned " << kHangGraceMs
              << " ms past its bound: hung. IIFACE_SOAK_SEED=" << seed_ << "\nlast library errors:\n"
              << log_tail() << std::flush;
    std::abort();
  });
  dog_ = &dog;

  iface_ = make_iface(kFlushAfterCount, kFlushAfterSeconds);
  ASSERT_EQ(iface_->init(), 0);
  dirs_.push_back({root_guid(), ""});
  for (const char* name : {"d0", "d1", "d2"}) {
    ASSERT_EQ(iface_->add_item(dir_props(name)), 0);
    dirs_.push_back({"O-" + std::string(name), "/" + std::string(name)});
  }
  ASSERT_EQ(iface_->flush(), 0);
  for (size_t k = 1; k < dirs_.size(); ++k) ASSERT_TRUE(is_stored(dirs_[k].guid));

  const auto end = Clock::now() + std::chrono::seconds(seconds_);
  std::thread mutator([&] { mutate(end); });
  std::thread faults([&] { inject_faults(end); });
  mutator.join();
  faults.join();

  // The faults stop; flush() must converge.
  fault_seam::Disarm();
  unlink(hook_file_.c_str());
  server().controls().reset();
  int converged = -1;
  for (int k = 0; k < kConvergeTries && converged != 0; ++k) {
    converged = timed_flush("flush after the faults", [&] { return iface_->flush(); });
    if (converged != 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const std::set<std::string> excused = set_aside_objects();
  std::ostringstream summary;
  int acknowledged = 0;
  for (const auto& kv : files_) acknowledged += kv.second.changes;
  summary << acknowledged << " changes acknowledged, " << files_.size() << " files added, " << live_.size()
          << " live, " << refused_.size() << " changes refused (";
  for (const auto& kv : refusals_by_result_) summary << kv.second << " with " << kv.first << " ";
  summary << "), "
          << flushes_ok_ << " flushes answered 0 and " << flushes_failed_ << " failed, "
          << set_aside_folders().size() << " generations set aside (with lines of " << excused.size()
          << " objects); faults:";
  for (const auto& kv : injected_) summary << " " << kv.first << " " << kv.second << ",";
  {
    std::lock_guard<std::mutex> l(mu_);
    summary << " closest to its bound: " << longest_;
  }
  std::cout << "liveness soak: " << summary.str() << std::endl;
  SCOPED_TRACE(summary.str());
  if (converged != 0) report_overruns();
  ASSERT_EQ(converged, 0) << "flush() did not converge after the faults stopped; last library errors:\n" << log_tail();
  EXPECT_GT(std::stol(counter("index.flush_successes")), 1);
  EXPECT_EQ(counter("index.generations_set_aside"), std::to_string(set_aside_folders().size()));

  check_acknowledged(excused, "after the faults");
  check_refused(kept_collect_files());

  // A fresh change is taken and delivered.
  index_iface_props fresh = file_props("fresh");
  ASSERT_EQ(timed_mutation("add_item O-fresh", [&] { return iface_->add_item(fresh); }), 0);
  ASSERT_EQ(timed_flush("flush of the fresh change", [&] { return iface_->flush(); }), 0);
  auto stored_fresh = stored_versions("O-fresh");
  ASSERT_EQ(stored_fresh.size(), 1u);
  EXPECT_EQ(stored_fresh[0].full_path, std::string(kContentRoot) + "/fresh");

  // A change only in the journal (the hook file keeps the ending flush thread from sending it), then
  // a restart of the object: init delivers it and nothing acknowledged before is lost.
  write_text(hook_file_, "");
  ASSERT_EQ(iface_->add_item(file_props("journalled")), 0);
  long elapsed = 0;
  dog_->call("~index_iface()", destructor_bound_ms(), &elapsed, [&] {
    iface_.reset();
    return 0;
  });
  EXPECT_LE(elapsed, destructor_bound_ms()) << "~index_iface() took " << elapsed << " ms";
  ASSERT_FALSE(is_stored("O-journalled"));
  ASSERT_EQ(unlink(hook_file_.c_str()), 0);
  iface_ = make_iface(kFlushAfterCount, kFlushAfterSeconds);
  ASSERT_EQ(dog_->call("init() after the soak", flush_bound_ms(0), &elapsed, [&] { return iface_->init(); }), 0);
  EXPECT_TRUE(is_stored("O-journalled"));
  check_acknowledged(excused, "after a restart of the object");
  EXPECT_EQ(set_aside_objects(), excused) << "a restart set aside more";
  report_overruns();
  if (HasFailure()) std::cerr << "last library errors:\n" << log_tail();
}

}  // namespace
