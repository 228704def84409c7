// Three iiface-server processes on one PostgreSQL database, behind one address (haproxy, started
// here): several shares deliver generations at once through it, the way the library does (the
// host's collect handler, its delivery keys, a 3021 answered by closing the open transaction and
// submitting again), while searches through the same address check that each sees a generation
// whole or not at all. One server process is killed with SIGKILL while its worker holds a
// transaction; its shares carry on through the others. At the end every acknowledged generation
// is in the store exactly once and nothing of a later one was undone by an earlier one.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "collect_handler.h"
#include "daemon_runner.h"
#include "pg_cluster.h"
#include "server_test_util.h"
#include "store.h"

namespace server_test {
namespace {

constexpr int kShares = 4;
constexpr int kGenerations = 12;
constexpr int kFilesPerGeneration = 25;

std::string haproxy_path() {
  for (const char* p : {"/usr/sbin/haproxy", "/usr/bin/haproxy", "/usr/local/sbin/haproxy"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// haproxy in the foreground with the configuration at path, stopped on destruction.
class Proxy {
 public:
  Proxy(const std::string& program, const std::string& config, const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl(program.c_str(), program.c_str(), "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Proxy() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

std::string proxy_config(int port, const std::vector<int>& servers) {
  std::string text =
      "defaults\n  mode http\n  timeout connect 2s\n  timeout client 120s\n  timeout server 120s\n"
      "  timeout check 5s\n  retries 3\n  option redispatch\n  retry-on conn-failure\n"
      "frontend index\n  bind 127.0.0.1:" + std::to_string(port) + "\n  default_backend servers\n"
      "backend servers\n  balance roundrobin\n  option httpchk GET /metrics\n";
  for (size_t k = 0; k < servers.size(); ++k)
    text += "  server s" + std::to_string(k) + " 127.0.0.1:" + std::to_string(servers[k]) +
            " check inter 300 fall 2 rise 1\n";
  return text;
}

iiface_test::ShareConfig share_number(int k) {
  iiface_test::ShareConfig s;
  s.subclient_id = 201 + static_cast<uint64_t>(k);
  s.client_id = 301 + static_cast<uint64_t>(k);
  s.sync_folder = 21 + k;
  s.user = "user" + std::to_string(k);  // one sync folder per user
  return s;
}

std::string file_version(const iiface_test::ShareConfig& s, int gen, int k) {
  return "s" + std::to_string(s.subclient_id) + "-g" + std::to_string(gen) + "-f" + std::to_string(k);
}

// Generation gen of a share: new files, and the share's counter item renamed to "counter-<gen>" (an
// ADD that replaces its one version), so that an earlier generation applied after it would show.
std::string generation(const iiface_test::ShareConfig& s, int gen) {
  const std::string root = iiface_server::Store::root_guid(s.subclient_id);
  std::string body;
  for (int k = 0; k < kFilesPerGeneration; ++k) {
    const std::string v = file_version(s, gen, k);
    body += add_item(v, "o" + v, root, "f" + std::to_string(gen) + "_" + std::to_string(k), gen).str();
  }
  body += add_item("counter", "counter-object", root, "counter-" + std::to_string(gen), gen).str();
  return body;
}

// Delivers one collect file as the library does, until it is acknowledged (true) or attempts run out.
bool deliver(const std::string& base_url, const iiface_test::ShareConfig& s, const std::string& file,
             const std::string& dir) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    CTesselCollectHandler handler(0, s.subclient_id, "m", base_url, "", nullptr, s.client_id, "fs", dir);
    App::ProcessingStatus status = App::ProcessingStatus_UNKNOWN;
    CZoError err = handler.SubmitNewTransaction(status, EScanJobType_NFS_INDEX, {file}, false);
    if (FXErrorUtil::IsRKResult(err, 3021)) {
      std::string id;
      if (!handler.QueryLastTransaction(id, status, nullptr).IsError()) handler.CloseTransaction(id);
      continue;
    }
    if (!err.IsError()) err = handler.WaitForTransaction(status, true, nullptr, nullptr, 200, EScanJobType_NFS_INDEX);
    if (!err.IsError() && status == App::ProcessingStatus_COMPLETED) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

long long counter_of(const std::string& leaf) {
  return leaf.rfind("counter-", 0) == 0 ? std::stoll(leaf.substr(8)) : -1;
}

// Whether a search's answer holds whole generations only: the counter names the last generation
// applied, and every file of it and of the earlier ones is there and none of a later one.
bool whole_generations(const iiface_test::ShareConfig& s, const Answer& a, std::string* why) {
  long long counter = 0;
  std::set<std::string> found;
  for (const Found& f : a.items) {
    if (f.version_guid == "counter") counter = counter_of(f.name);
    else found.insert(f.version_guid);
  }
  for (int gen = 1; gen <= kGenerations; ++gen)
    for (int k = 0; k < kFilesPerGeneration; ++k) {
      bool there = found.count(file_version(s, gen, k)) > 0;
      if (there != (gen <= counter)) {
        *why = file_version(s, gen, k) + (there ? " is there" : " is missing") + " with the counter at " +
               std::to_string(counter);
        return false;
      }
    }
  return true;
}

Answer search_children(const std::string& host, int port, const iiface_test::ShareConfig& s) {
  httplib::Client c(host, port);
  c.set_read_timeout(60, 0);
  Search q(s, true, 100000);
  q.key("PARENT_GUID", iiface_server::Store::root_guid(s.subclient_id));
  auto res = c.Post("/RKWebService.svc/doWebSearch", q.xml(), "application/xml");
  if (!res || res->status != 200) return Answer{-1, {}, {}};
  return read_answer(res->body);
}

TEST(SharedStore, SharesDeliverThroughThreeServersOneOfWhichIsKilled) {
  std::string why;
  iiface_test::PgCluster* cluster = iiface_test::PgCluster::shared(&why);
  if (!cluster) GTEST_SKIP() << "the PostgreSQL store cannot be tested here: " << why;
  const std::string haproxy = haproxy_path();
  if (haproxy.empty()) GTEST_SKIP() << "no haproxy (Debian package haproxy) to put the servers behind one address";
  const std::string url = cluster->new_database(&why);
  ASSERT_FALSE(url.empty()) << why;

  iiface_test::TempDir dir;
  std::vector<iiface_test::ShareConfig> shares;
  for (int k = 0; k < kShares; ++k) shares.push_back(share_number(k));
  const std::string ini = dir.path() + "/server.ini";
  std::ofstream(ini) << iiface_test::config_of(dir.path(), shares).ini_text();

  std::vector<std::unique_ptr<Daemon>> servers;
  std::vector<int> ports;
  for (int k = 0; k < 3; ++k) {
    servers.push_back(std::make_unique<Daemon>(std::vector<std::string>{
        "--data", dir.path() + "/server" + std::to_string(k), "--config", ini, "--store", url, "--port", "0"}));
    std::string port = servers.back()->wait_for("port");
    ASSERT_FALSE(port.empty()) << servers.back()->all_output();
    ports.push_back(std::stoi(port));
  }
  const int proxy_port = iiface_test::free_port();
  std::ofstream(dir.path() + "/haproxy.cfg") << proxy_config(proxy_port, ports);
  Proxy proxy(haproxy, dir.path() + "/haproxy.cfg", dir.path() + "/haproxy.log");
  bool up = false;
  for (int k = 0; k < 300 && !up; ++k) {
    httplib::Client c("127.0.0.1", proxy_port);
    auto res = c.Get("/metrics");
    up = res && res->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << "haproxy did not answer (see " << dir.path() << "/haproxy.log)";
  const std::string base = "http://127.0.0.1:" + std::to_string(proxy_port) + "/";

  std::atomic<int> acknowledged{0}, searches{0};
  std::atomic<bool> delivering{true};
  std::vector<int> last_acknowledged(kShares, 0);
  std::vector<std::string> partial;  // searches that saw part of a generation
  std::mutex partial_mutex;
  std::vector<std::thread> threads;
  for (int k = 0; k < kShares; ++k) {
    threads.emplace_back([&, k] {
      const std::string files = dir.path() + "/share" + std::to_string(k);
      mkdir(files.c_str(), 0755);
      for (int gen = 1; gen <= kGenerations; ++gen) {
        const std::string file = files + "/collect.rkf";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << generation(shares[k], gen);
        if (!deliver(base, shares[k], file, files)) return;
        last_acknowledged[k] = gen;
        ++acknowledged;
      }
    });
  }
  std::thread searcher([&] {
    while (delivering) {
      for (const auto& s : shares) {
        Answer a = search_children("127.0.0.1", proxy_port, s);
        if (a.parse_result != 0) continue;  // a search cut off with the killed server
        ++searches;
        std::string what;
        if (!whole_generations(s, a, &what)) {
          std::lock_guard<std::mutex> lock(partial_mutex);
          partial.push_back(what);
        }
      }
    }
  });
  // Once a third is acknowledged, the second server's worker is held at the transaction it takes
  // next and the process is killed while it holds it.
  while (acknowledged < kShares * kGenerations / 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    httplib::Client c("127.0.0.1", ports[1]);
    auto res = c.Post("/control/hold_worker?on=1", "", "text/plain");
    ASSERT_TRUE(res && res->status == 200);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  servers[1]->stop(SIGKILL);
  for (std::thread& t : threads) t.join();
  delivering = false;
  searcher.join();

  EXPECT_EQ(kShares * kGenerations, acknowledged.load());
  EXPECT_GT(searches.load(), 0);
  EXPECT_TRUE(partial.empty()) << partial.size() << " searches saw part of a generation, the first: " << partial[0];
  std::string err;
  std::unique_ptr<iiface_server::Store> store = iiface_server::Store::Open(url, false, &err);
  ASSERT_NE(nullptr, store) << err;
  for (int k = 0; k < kShares; ++k) {
    SCOPED_TRACE("subclient " + std::to_string(shares[k].subclient_id));
    EXPECT_EQ(kGenerations, last_acknowledged[k]);
    std::map<std::string, int> versions;
    int64_t counter = -1;
    for (const iiface_server::StoredItem& it : store->items(shares[k].subclient_id)) {
      ++versions[it.version_guid];
      if (it.version_guid == "counter") counter = counter_of(it.leaf_name);
    }
    EXPECT_EQ(static_cast<size_t>(kGenerations * kFilesPerGeneration + 2), versions.size());  // and root, counter
    for (const auto& v : versions) EXPECT_EQ(1, v.second) << v.first;
    EXPECT_EQ(kGenerations, counter);  // no earlier generation applied after the last
    Answer a = search_children("127.0.0.1", proxy_port, shares[k]);
    std::string what;
    EXPECT_TRUE(whole_generations(shares[k], a, &what)) << what;
  }
}

}  // namespace
}  // namespace server_test
