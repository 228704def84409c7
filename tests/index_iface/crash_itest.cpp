// Crash test: a child process records changes on one share and reports every change whose call has
// returned; the parent kills it with SIGKILL at a random moment, starts it again on the same share,
// and once the new child's init has replayed and delivered the journals checks that every reported
// change is in the index, none of them twice. The child is this test program itself, started again
// with a filter that runs only CrashChild.records_changes_until_killed.
//
// IIFACE_CRASH_CYCLES overrides the number of cycles (default 200).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>

#include "share_fixture.h"

extern char** environ;

using namespace iiface_test;

namespace {

constexpr int kChildFd = 100;  // the child's end of the report pipe
constexpr uint32_t kFlushAfterCount = 16;
constexpr long kIdsPerCycle = 1000000;

// The change recorded for id: an add of a new object, an update of the object added just before, or
// a rename of the one added before that.
enum class change_kind { add, update, rename };
change_kind kind_of(long id) { return id % 3 == 0 ? change_kind::add : id % 3 == 1 ? change_kind::update : change_kind::rename; }
long added_id(long id) { return id - id % 3; }
std::string object_of(long id) { return "K" + std::to_string(added_id(id)); }
std::string renamed_path(long id) { return "/k" + std::to_string(added_id(id)) + "-renamed"; }

index_iface_props change_props(long id) {
  index_iface_props p;
  const long base = added_id(id);
  p.object_guid = object_of(id);
  p.version_guid = "KV" + std::to_string(base);
  p.parent_guid = iiface_server::Store::root_guid(12);
  p.path = kind_of(id) == change_kind::rename ? renamed_path(id) : "/k" + std::to_string(base);
  p.mode_valid = true;
  p.mode = 0100644;
  p.size = id;
  p.vtime = 1700000000000000000LL + base;
  return p;
}

void report(int fd, const std::string& line) {
  // One write of a short line to a pipe is atomic; a parent that is gone ends the child.
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

// ---- the child

TEST(CrashChild, records_changes_until_killed) {
  const char* fd_text = getenv("IIFACE_CRASH_FD");
  if (fd_text == nullptr) GTEST_SKIP() << "started by the crash test only";
  const int fd = atoi(fd_text);
  const std::string root = getenv("IIFACE_CRASH_ROOT");
  const long first = atol(getenv("IIFACE_CRASH_FIRST_ID"));
  index_iface::args a;
  a.subclient_id = 12;
  a.flush_after_count = kFlushAfterCount;
  a.flush_after_seconds = 1;
  a.index_root_dir = root.c_str();
  a.share_name = "s";
  index_iface iface(a);
  report(fd, "I " + std::to_string(iface.init()) + "\n");
  for (long id = first;; ++id) {
    const index_iface_props p = change_props(id);
    int r = 0;
    switch (kind_of(id)) {
      case change_kind::add: r = iface.add_item(p); break;
      case change_kind::update: r = iface.update_item(p); break;
      case change_kind::rename: r = iface.rename_item(p, p.parent_guid, "/k" + std::to_string(added_id(id)), false); break;
    }
    report(fd, (r == 0 ? "A " : "E ") + std::to_string(id) + "\n");
  }
}

// ---- the parent

class CrashTest : public ShareFixture {
 protected:
  void SetUp() override {
    ShareFixture::SetUp();
    install_config({}, 2);  // the children's log tells which recoveries they went through
  }

  struct cycle_result {
    bool started = false;  // the child reported its init
    int init_result = 0;
    std::vector<long> acked;
    std::vector<long> refused;
  };

  // Starts the child; its reports arrive on the returned descriptor.
  pid_t spawn(long first_id, int* report_fd) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> env_text = {"IIFACE_CRASH_FD=" + std::to_string(kChildFd), "IIFACE_CRASH_ROOT=" + index_root_,
                                         "IIFACE_CRASH_FIRST_ID=" + std::to_string(first_id)};
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (auto& t : env_text) env.push_back(t.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=CrashChild.records_changes_until_killed";
    char* argv[] = {const_cast<char*>("crash_child"), filter.data(), nullptr};
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {  // only async-signal-safe calls until exec
      dup2(fds[1], kChildFd);
      dup2(quiet, 1);
      dup2(quiet, 2);
      execve("/proc/self/exe", argv, env.data());
      _exit(127);
    }
    close(quiet);
    close(fds[1]);
    *report_fd = fds[0];
    return pid;
  }

  // Reads the child's reports into r until the deadline passes or the pipe closes (or, with
  // until_started, until the child has reported its init).
  static void read_reports(int fd, std::string& pending, cycle_result& r, std::chrono::steady_clock::time_point until,
                           bool until_started = false) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) <= 0) return;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::string line = pending.substr(0, nl);
        const long value = atol(line.c_str() + 2);
        if (line[0] == 'I') {
          r.started = true;
          r.init_result = static_cast<int>(value);
        } else {
          (line[0] == 'A' ? r.acked : r.refused).push_back(value);
        }
      }
      if (until_started && r.started) return;
    }
  }

  // One life of the child: started, killed at a random moment (now and then before its init is
  // done), reaped. The parent checks the index as soon as the child's init has succeeded.
  cycle_result run_cycle(long first_id, std::mt19937& rng) {
    cycle_result r;
    int fd = -1;
    const pid_t pid = spawn(first_id, &fd);
    std::string pending;
    const bool early_kill = rng() % 10 == 0;
    const auto spawned = std::chrono::steady_clock::now();
    if (early_kill) {
      read_reports(fd, pending, r, spawned + std::chrono::milliseconds(rng() % 1500));
    } else {
      read_reports(fd, pending, r, spawned + std::chrono::seconds(60), true);
      if (r.started && r.init_result == 0) check_index();
      read_reports(fd, pending, r, std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 250));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    read_reports(fd, pending, r, std::chrono::steady_clock::now());  // what it reported before it died
    close(fd);
    return r;
  }

  // Every acknowledged change is in the index exactly once.
  void check_index() {
    std::map<std::string, std::vector<iiface_server::StoredItem>> by_object;
    for (auto& it : stored()) by_object[it.object_guid].push_back(it);
    for (long id : acked_) {
      auto found = by_object.find(object_of(id));
      if (found == by_object.end()) {
        ++lost_;
        ADD_FAILURE() << "acknowledged change " << id << " is not in the index";
        continue;
      }
      const iiface_server::StoredItem& v = found->second.front();
      const bool seen = kind_of(id) == change_kind::add || (kind_of(id) == change_kind::update ? v.size >= id : v.full_path == "/5" + renamed_path(id));
      if (!seen) {
        ++lost_;
        ADD_FAILURE() << "acknowledged change " << id << " is not in the index: size " << v.size << " path " << v.full_path;
      }
    }
    for (auto& [object, versions] : by_object) {
      if (object[0] != 'K' || versions.size() == 1) continue;
      ++duplicated_;
      ADD_FAILURE() << object << " is in the index " << versions.size() << " times";
    }
  }

  std::set<long> acked_;
  int lost_ = 0;
  int duplicated_ = 0;
};

TEST_F(CrashTest, acknowledged_changes_survive_sigkill_at_random_moments) {
  const char* cycles_text = getenv("IIFACE_CRASH_CYCLES");
  const int cycles = cycles_text ? atoi(cycles_text) : 200;
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  int refused_starts = 0, refused_changes = 0;
  // One start more than kills: the last one only checks what the last kill left.
  for (int cycle = 0, checked_final = 0; !checked_final; ++cycle) {
    cycle_result r = run_cycle((cycle + 1) * kIdsPerCycle, rng);
    if (r.started && r.init_result != 0) {
      ++refused_starts;
      ADD_FAILURE() << "cycle " << cycle << ": init returned " << r.init_result;
    }
    refused_changes += static_cast<int>(r.refused.size());
    acked_.insert(r.acked.begin(), r.acked.end());
    checked_final = cycle >= cycles && r.started;
    ASSERT_LT(cycle, 2 * cycles + 10) << "the child does not start";
  }
  const std::string log = read_text(dir_.path() + "/host.ini.log");
  auto occurrences = [&](const std::string& part) {
    int n = 0;
    for (size_t at = 0; (at = log.find(part, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const int torn = occurrences("ends in the torn head of an append");
  const int left_open = occurrences("INDEX_IFACE: closing trans_id");
  const int sent = occurrences("INDEX_IFACE: successfully sent the collect file");
  printf("crash test: %d cycles, %zu acknowledged changes, %d lost, %d duplicated, %d start-ups refused, "
         "%d changes refused; the children sent %d collect files, cut %d torn journal tails and closed %d "
         "transactions left open\n",
         cycles, acked_.size(), lost_, duplicated_, refused_starts, refused_changes, sent, torn, left_open);
  EXPECT_EQ(lost_, 0);
  EXPECT_EQ(duplicated_, 0);
  EXPECT_EQ(refused_starts, 0);
  EXPECT_GT(acked_.size(), static_cast<size_t>(cycles));
}

}  // namespace
