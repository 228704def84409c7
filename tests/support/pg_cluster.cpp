#include "pg_cluster.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <mutex>
#include <vector>

#ifdef IIFACE_WITH_PG
#include "pg_conn.h"
#endif

namespace iiface_test {

namespace {

// The newest installed PostgreSQL's bin folder (IIFACE_PG_BIN first), "" when none is found.
std::string find_bin() {
  if (const char* env = getenv("IIFACE_PG_BIN"); env && *env) return env;
  glob_t g{};
  std::string found;
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = std::filesystem::path(g.gl_pathv[g.gl_pathc - 1]).parent_path().string();
  globfree(&g);
  return found;
}


// Runs argv as the cluster's user in dir, its output appended to log; its exit status.
int run_as(const struct passwd* user, const std::string& dir, const std::string& log, std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (user && (setgroups(0, nullptr) != 0 || setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0)) _exit(126);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const struct passwd* cluster_user(std::string* why) {
  if (geteuid() != 0) return nullptr;  // runs as the caller
  const char* name = getenv("IIFACE_PG_USER");
  if (!name || !*name) name = "nobody";
  const struct passwd* pw = getpwnam(name);
  if (!pw) *why = std::string("no user [") + name + "] to run PostgreSQL as (PostgreSQL refuses root)";
  return pw;
}

std::mutex g_mutex;

}  // namespace

// A port on the loopback address that was free a moment ago (0 when none could be had).
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool pg_store_wanted() {
  const char* env = getenv("IIFACE_TEST_STORE");
  return env && std::string(env) == "pg";
}

PgCluster* PgCluster::shared(std::string* why) {
  std::lock_guard<std::mutex> lock(g_mutex);
  static std::unique_ptr<PgCluster> cluster;
  static std::string failure;
  if (cluster) return cluster.get();
  if (!failure.empty()) {
    *why = failure;
    return nullptr;
  }
  std::unique_ptr<PgCluster> c(new PgCluster());
  failure = c->start();
  if (!failure.empty()) {
    *why = failure;
    return nullptr;
  }
  cluster = std::move(c);
  return cluster.get();
}

std::string PgCluster::start() {
#ifndef IIFACE_WITH_PG
  return "the server was built without libpq";
#else
  bin_ = find_bin();
  if (bin_.empty() || access((bin_ + "/initdb").c_str(), X_OK) != 0 || access((bin_ + "/pg_ctl").c_str(), X_OK) != 0)
    return "no PostgreSQL server binaries (initdb, pg_ctl) under /usr/lib/postgresql/*/bin (package postgresql-15)";
  std::string why;
  const struct passwd* user = cluster_user(&why);
  if (!why.empty()) return why;
  // Under /tmp when it runs as another user: a TMPDIR of root's may not be open to it.
  std::string templ = (user ? std::string("/tmp") : std::filesystem::temp_directory_path().string()) + "/iiface_pg_XXXXXX";
  if (!mkdtemp(templ.data())) return "cannot make a folder for the cluster";
  dir_ = templ;
  if (user && chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) return "cannot hand [" + dir_ + "] to the cluster's user";
  const std::string log = dir_ + "/log";
  // SQL_ASCII: names are bytes, not always UTF-8 (docs/server.md). C locale: lower() folds ASCII
  // alone, as SQLite's NOCASE does. No fsync: the cluster is thrown away.
  if (run_as(user, dir_, log, {bin_ + "/initdb", "-D", dir_ + "/data", "-U", "iiface", "--auth=trust", "-E", "SQL_ASCII",
                               "--locale=C", "--no-sync"}) != 0)
    return "initdb failed (see " + log + ")";
  for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
    port_ = free_port();
    std::string opts = "-p " + std::to_string(port_) +
                       " -c listen_addresses=127.0.0.1 -c unix_socket_directories= -c fsync=off"
                       " -c synchronous_commit=off -c full_page_writes=off -c max_connections=300";
    running_ = run_as(user, dir_, log, {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w",
                                        "-t", "60", "-o", opts, "start"}) == 0;
  }
  if (!running_) return "pg_ctl could not start the cluster (see " + dir_ + "/server.log)";
  start_watchdog(user);
  return "";
#endif
}

// A program that dies before its destructors run (a crash, a kill) would leave the cluster running:
// a child of it waits for the end of a pipe that only the program holds, then stops the cluster and
// removes its folder. The child only execs (its arguments made before the fork).
void PgCluster::start_watchdog(const struct passwd* user) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;  // without a watchdog the destructor still stops the cluster
  const std::string script = "read _; \"$0\" -D \"$1/data\" -m immediate -w stop >/dev/null 2>&1; rm -rf \"$1\"";
  std::vector<std::string> argv{"/bin/sh", "-c", script, bin_ + "/pg_ctl", dir_};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 0);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    setsid();  // not in the program's process group: a signal to that group leaves it to clean up
    if (user && (setgroups(0, nullptr) != 0 || setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0)) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[0]);
  if (pid > 0) watchdog_fd_ = fds[1];
  else close(fds[1]);
}

PgCluster::~PgCluster() {
  std::string why;
  if (running_)
    run_as(cluster_user(&why), dir_, dir_ + "/log", {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);  // result not examined: a leftover folder is harmless
  if (watchdog_fd_ >= 0) close(watchdog_fd_);  // its watchdog finds nothing left to do
}

std::string PgCluster::url(const std::string& database) const {
  return "postgresql://iiface@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PgCluster::new_database(std::string* error) {
#ifndef IIFACE_WITH_PG
  *error = "built without libpq";
  return "";
#else
  std::string name;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    name = "t" + std::to_string(getpid()) + "_" + std::to_string(++next_db_);
  }
  auto conn = iiface_server::PgConn::Connect(url("postgres"), error);
  if (!conn) return "";
  // The name is made here, never taken from input: an identifier cannot be bound.
  if (!conn->exec(("CREATE DATABASE " + name).c_str())) {
    *error = "cannot create the database " + name + ": " + conn->error();
    return "";
  }
  return url(name);
#endif
}

std::string PgCluster::database_for(const std::string& data_dir, std::string* error) {
  static std::map<std::string, std::string> by_dir;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = by_dir.find(data_dir);
    if (it != by_dir.end()) return it->second;
  }
  std::string url = new_database(error);
  if (url.empty()) return "";
  std::lock_guard<std::mutex> lock(g_mutex);
  return by_dir.emplace(data_dir, url).first->second;
}

std::string test_store_for(const std::string& data_dir) {
  if (!pg_store_wanted()) return "";
  std::string error, url;
  PgCluster* cluster = PgCluster::shared(&error);
  if (cluster) url = cluster->database_for(data_dir, &error);
  if (url.empty()) throw std::runtime_error("no PostgreSQL store for the reference server: " + error);
  return url;
}

namespace {

// With IIFACE_TEST_STORE=pg, a program whose cluster cannot start skips every test, saying why.
class PgEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!pg_store_wanted()) return;
    std::string why;
    if (!PgCluster::shared(&why)) GTEST_SKIP() << "the PostgreSQL store cannot be tested here: " << why;
  }
};

const ::testing::Environment* const kPgEnvironment = ::testing::AddGlobalTestEnvironment(new PgEnvironment);

}  // namespace

}  // namespace iiface_test
