// A throwaway PostgreSQL cluster for the tests and benchmarks that run the server on its
// PostgreSQL store: initdb and pg_ctl in a temporary folder, listening on a free loopback port
// (no Unix socket), run as an unprivileged user (the tests may run as root, which PostgreSQL
// refuses: then as the user named by IIFACE_PG_USER, "nobody" by default). Started at first use,
// stopped when the program ends.
//
// IIFACE_TEST_STORE=pg makes every RefServer of a test program use a database of the cluster
// (one per data directory, so that a restart on a directory finds its store again); the program's
// tests are skipped, with the reason, when the cluster cannot be started.
#pragma once

#include <memory>
#include <string>

struct passwd;

namespace iiface_test {

class PgCluster {
 public:
  // The program's cluster; null and *why when it cannot run here (no PostgreSQL binaries, ...).
  static PgCluster* shared(std::string* why);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  int port() const { return port_; }
  // A new empty database: its URL, or "" and *error.
  std::string new_database(std::string* error);
  // The database of a data directory, created at first use (see above).
  std::string database_for(const std::string& data_dir, std::string* error);
  // The URL of a database of the cluster.
  std::string url(const std::string& database) const;

 private:
  PgCluster() = default;
  std::string start();
  void start_watchdog(const struct passwd* user);
  std::string bin_, dir_, user_;
  int port_ = 0;
  int next_db_ = 0;
  bool running_ = false;
  int watchdog_fd_ = -1;  // the write end of the watchdog's pipe
};

// Whether this run asks for the PostgreSQL store (IIFACE_TEST_STORE=pg).
bool pg_store_wanted();
// The store a server on data_dir uses in this run: "" (SQLite in the directory) or the URL of the
// directory's database. Throws std::runtime_error when the cluster cannot give one.
std::string test_store_for(const std::string& data_dir);

// A port on the loopback address that was free a moment ago (0 when none could be had).
int free_port();

}  // namespace iiface_test
