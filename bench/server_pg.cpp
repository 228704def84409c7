// The reference server on its PostgreSQL store, on a throwaway cluster (tests/support/pg_cluster.h),
// beside its peers measured in the same run, interleaved, medians of the repetitions:
// 1. Ingest of one collect file of 100 000 lines into the store, in process: PostgreSQL beside a
//    COPY of the same rows (read back from the store) into a plain table of the same columns on the
//    same cluster, 1000 rows per transaction (goal: at least 0.5 of it), and the SQLite store.
// 2. iiface-server processes (1, 2 and 3 on one database; the SQLite store's one) taking the same
//    lines as collect files of 6 shares delivered at once over HTTP, each share to one process:
//    lines/s; then finds by object GUID from 6 clients spread over the processes: p50/p99.
// 3. With --find-items N: finds by object GUID in a store of N items, both engines (the figure
//    for 10 M items is in docs/server.md).
// Usage: bench_server_pg [--lines N] [--reps N] [--find-items N]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "../tests/server/daemon_runner.h"
#include "../tests/server/server_test_util.h"
#include "collect_file.h"
#include "goal_line.h"
#include "pg_cluster.h"
#include "pg_conn.h"
#include "ref_server.h"
#include "server_config.h"
#include "store.h"

namespace {

using Clock = std::chrono::steady_clock;
using iiface_server::StoredItem;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Ends the run at the first error, so no median is computed from a measurement that broke off.
// Being noreturn, it lets a caller use the pointer or value it has just tested without another
// branch.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_server_pg: %s\n", why.c_str());
  std::exit(1);
}

// Hands out the shared cluster as a reference, so callers need no null check: without a cluster
// the run ends here with the reason.
iiface_test::PgCluster& cluster() {
  std::string why;
  iiface_test::PgCluster* c = iiface_test::PgCluster::shared(&why);
  if (!c) fail("no PostgreSQL cluster: " + why);
  return *c;
}

// Gives each measurement a database of its own. copy_rate needs that, since it creates a table of
// a fixed name and runs twice per repetition. An empty URL is the sign of failure.
std::string new_database() {
  std::string err, url = cluster().new_database(&err);
  if (url.empty()) fail(err);
  return url;
}

// The rows in a plain table by COPY, 1000 per transaction: rows/s. With indexed, the table has the
// store's indexes (to show what of the store's time is theirs).
double copy_rate(const std::string& url, const std::vector<StoredItem>& rows, bool indexed = false) {
  std::string err;
  auto c = iiface_server::PgConn::Connect(url, &err);
  if (!c) fail(err);
  // The COPY below names no columns, so fields are matched by position: this column order and the
  // order in which the loop appends values must change together.
  if (!c->exec("CREATE TABLE plain(id BIGINT, subclient BIGINT, object_guid TEXT, version_guid TEXT, parent_guid TEXT,"
               " leaf_name TEXT, full_path TEXT, dir_path TEXT, vtime BIGINT, vtime_sec BIGINT, data_type BIGINT,"
               " cistate BIGINT, mode BIGINT, size BIGINT, uid BIGINT, gid BIGINT, atime BIGINT, ctime BIGINT,"
               " mtime BIGINT, dtime BIGINT, extent_present BIGINT, extent_size BIGINT, is_extent BIGINT,"
               " extent_number BIGINT, afile_id BIGINT, link_target TEXT, xattr TEXT, custom TEXT)"))
    fail(c->error());
  // The indexes exist before the first row arrives, so the timed load pays for their upkeep row by
  // row rather than for one bulk build at the end. Without indexed, the && stops before the exec.
  if (indexed && !c->exec("CREATE UNIQUE INDEX ON plain(id); CREATE UNIQUE INDEX ON plain(subclient, version_guid);"
                          " CREATE INDEX ON plain(subclient, object_guid, is_extent, vtime);"
                          " CREATE INDEX ON plain(subclient, parent_guid); CREATE INDEX ON plain(subclient, lower(full_path));"
                          " CREATE INDEX ON plain(subclient, lower(dir_path));"
                          " CREATE INDEX ON plain(subclient, afile_id) WHERE is_extent=1"))
    fail(c->error());
  // Connecting and creating the table stay outside the timing; turning the rows into COPY text is
  // inside it.
  const auto start = Clock::now();
  std::string data;
  for (size_t k = 0; k < rows.size(); ++k) {
    const StoredItem& r = rows[k];
    // The row's position serves as its id, which is unique as the index on id demands.
    data += std::to_string(k) + "\t" + std::to_string(r.subclient);
    for (const std::string* s : {&r.object_guid, &r.version_guid, &r.parent_guid, &r.leaf_name, &r.full_path}) {
      data += '\t';
      // Tabs and newlines are the separators of COPY's text format, so strings go through
      // append_copy_text, while numbers, which can contain neither, are appended as they are.
      iiface_server::append_copy_text(&data, *s);
    }
    data += '\t';
    // The directory is the path up to its last slash: "/5/d1/f2" gives "/5/d1". A path without a
    // slash is kept whole, because rfind then returns npos.
    iiface_server::append_copy_text(&data, r.full_path.substr(0, r.full_path.rfind('/')));
    for (int64_t v : {r.vtime, r.vtime_sec, r.data_type, r.cistate, r.mode, r.size, r.uid, r.gid, r.atime, r.ctime,
                      r.mtime, r.dtime, r.extent_present, r.extent_size, r.is_extent, r.extent_number, r.afile_id})
      data += "\t" + std::to_string(v);
    std::string custom;
    // The pairs run together with nothing between them (a=1 and b=2 give "a:1b:2"); nothing reads
    // the column back, so it just has to carry the same bytes.
    for (const auto& kv : r.custom_props) custom += kv.first + ":" + kv.second;
    const std::string* tail[] = {&r.link_target, &r.xattr, &custom};
    for (const std::string* s : tail) {
      data += '\t';
      iiface_server::append_copy_text(&data, *s);
    }
    data += '\n';
    // Sends a batch after each 1000th row and after the last one: 2500 rows go as 1000, 1000 and
    // 500. When the last row also fills a batch, it is still sent once.
    if (k % 1000 == 999 || k + 1 == rows.size()) {
      if (!c->exec("BEGIN") || !c->copy_in("COPY plain FROM STDIN", data) || !c->exec("COMMIT")) fail(c->error());
      // Without this the next batch would send the earlier rows again.
      data.clear();
    }
  }
  return rows.size() / seconds_since(start);
}

// The store at location ingests file for the share: lines/s; *rows gets what it stored.
double store_rate(const std::string& location, const iiface_test::ShareConfig& share, const std::string& file,
                  size_t lines, std::vector<StoredItem>* rows) {
  // location is either a PostgreSQL URL or the path of a SQLite file, so one function measures
  // both engines.
  std::string err;
  std::unique_ptr<iiface_server::Store> store = iiface_server::Store::Open(location, false, &err);
  if (!store) fail(err);
  // The root is made before the clock starts. An error here skips apply_collect and is reported by
  // the check after the rate is computed.
  err = store->ensure_root(share.subclient_id, "/" + std::to_string(share.sync_folder));
  const auto start = Clock::now();
  if (err.empty()) err = store->apply_collect(share.subclient_id, file);
  // The rate is taken before the error check and before the items are read back, so neither counts
  // towards it.
  const double rate = lines / seconds_since(start);
  if (!err.empty()) fail(err);
  if (rows) *rows = store->items(share.subclient_id);
  return rate;
}

// Each repetition runs the four loads one after another, so a slow spell of the machine touches
// them alike. The rows read back from the PostgreSQL store feed both COPY runs, which is why the
// store goes first.
void in_process_ingest(size_t want_lines, int reps) {
  iiface_test::ShareConfig share;
  size_t lines = 0;
  // collect_file reports how many lines it really wrote, and the rates use that count rather than
  // want_lines.
  const std::string file = bench_collect::collect_file(want_lines, iiface_server::Store::root_guid(share.subclient_id), &lines);
  std::vector<double> pg, copy, copy_indexed, sqlite;
  for (int rep = 0; rep < reps; ++rep) {
    std::vector<StoredItem> rows;
    pg.push_back(store_rate(new_database(), share, file, lines, &rows));
    copy.push_back(copy_rate(new_database(), rows));
    copy_indexed.push_back(copy_rate(new_database(), rows, true));
    iiface_test::TempDir dir;
    sqlite.push_back(store_rate(dir.path() + "/index.db", share, file, lines, nullptr));
    std::printf("  rep %d: PostgreSQL store %.0f lines/s, COPY %.0f rows/s (with the store's indexes %.0f rows/s),"
                " SQLite store %.0f lines/s\n", rep + 1, pg.back(), copy.back(), copy_indexed.back(), sqlite.back());
  }
  const double p = bench_goal::median(pg), c = bench_goal::median(copy), s = bench_goal::median(sqlite);
  std::printf("ingest of %zu lines in process (medians of %d): PostgreSQL store %.0f lines/s, COPY of the same rows"
              " %.0f rows/s (into a table with the store's indexes %.0f rows/s), SQLite store %.0f lines/s\n", lines,
              reps, p, c, bench_goal::median(copy_indexed), s);
  // The goal compares the store with the plain COPY alone; the indexed COPY and the SQLite store
  // are printed for context.
  bench_goal::print("server ingest on PostgreSQL (" + bench_goal::figure(lines, "lines") + ", in process)",
                    bench_goal::figure(p, "lines/s"),
                    bench_goal::figure(c, "rows/s") + " COPY, same rows, same cluster", p / c, true, 0.5);
}

// --- Server processes ------------------------------------------------------------------------

constexpr int kShares = 6;

// Shares with distinct ids (subclients 101 to 106, clients 201 to 206, folders 11 to 16). The
// position k is what ties a share to its file, its server process and its GUIDs later on.
std::vector<iiface_test::ShareConfig> shares() {
  std::vector<iiface_test::ShareConfig> out;
  for (int k = 0; k < kShares; ++k) {
    iiface_test::ShareConfig s;
    s.subclient_id = 101 + static_cast<uint64_t>(k);
    s.client_id = 201 + static_cast<uint64_t>(k);
    s.sync_folder = 11 + k;
    s.user = "user" + std::to_string(k);
    out.push_back(s);
  }
  return out;
}

struct RunFigures {
  double lines_per_s = 0, p50_us = 0, p99_us = 0;
};

// The value of a "key=" line of an answer.
std::string value_of(const std::string& body, const std::string& key) {
  size_t p = body.find(key + "=");
  if (p == std::string::npos) return "";
  size_t e = body.find('\n', p);
  // For "trans_id=7\nstatus=3", trans_id yields "7", cut at the newline, and status yields "3",
  // taken to the end of the text. A missing key yields an empty string.
  return body.substr(p + key.size() + 1, e == std::string::npos ? std::string::npos : e - p - key.size() - 1);
}

// Delivers the body as one transaction to the server on port; false when it did not complete.
bool deliver(int port, uint64_t subclient, const std::string& body) {
  httplib::Client c("127.0.0.1", port);
  // Well above the 60 s that one wait request asks for, so the client does not give up while the
  // server is holding the answer back.
  c.set_read_timeout(600, 0);
  const std::string base = "/index/" + std::to_string(subclient) + "/transactions";
  auto res = c.Post(base + "?job_type=28", body, "application/octet-stream");
  if (!res || res->status != 200) return false;
  const std::string id = value_of(res->body, "trans_id");
  // The POST only starts the transaction; its outcome comes from repeated waits. Status 3 is
  // success, 1 and 2 mean ask again, and anything else, a missing status included, is failure. The
  // number of rounds has no limit.
  for (;;) {
    auto w = c.Get(base + "/" + id + "/wait?timeout_ms=60000");
    if (!w || w->status != 200) return false;
    const std::string status = value_of(w->body, "status");
    if (status == "3") return true;
    if (status != "1" && status != "2") return false;
  }
}

// servers processes on store (empty: SQLite in each data directory, then only one makes sense).
RunFigures run_processes(int servers, const std::string& store, const std::vector<std::string>& files, size_t lines) {
  // Declared before the daemons and so destroyed after them: their data directories and
  // configuration outlive the processes.
  iiface_test::TempDir dir;
  const auto all = shares();
  const std::string ini = dir.path() + "/server.ini";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // a server reads it.
  std::ofstream(ini) << iiface_test::config_of(dir.path(), all).ini_text();
  std::vector<std::unique_ptr<server_test::Daemon>> daemons;
  std::vector<int> ports;
  for (int k = 0; k < servers; ++k) {
    // Each process has its own data directory, and port 0 lets the system pick a free port.
    std::vector<std::string> args{"--data", dir.path() + "/s" + std::to_string(k), "--config", ini, "--port", "0",
                                  "--log-level", "-1"};
    if (!store.empty()) args.insert(args.end(), {"--store", store});
    daemons.push_back(std::make_unique<server_test::Daemon>(args));
    // Blocks until the server has announced its port, which keeps startup out of the timing below.
    const std::string port = daemons.back()->wait_for("port");
    if (port.empty()) fail("a server did not start: " + daemons.back()->all_output());
    ports.push_back(std::stoi(port));
  }
  RunFigures f;
  std::atomic<int> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < kShares; ++k)
    threads.emplace_back([&, k] {
      // Spreads the shares in turn: with 3 servers, shares 0 and 3 go to the first, 1 and 4 to the
      // second, 2 and 5 to the third.
      if (!deliver(ports[k % servers], all[k].subclient_id, files[k])) ++failed;
    });
  for (auto& t : threads) t.join();
  // Taken after the joins, so the rate is that of all shares together and lasts until the slowest
  // is done.
  f.lines_per_s = lines / seconds_since(start);
  if (failed) fail(std::to_string(failed.load()) + " deliveries failed");
  // Finds by object GUID, each client on one process.
  constexpr int kFinds = 300;
  // One vector per thread, so the clients record latencies without a lock.
  std::vector<std::vector<double>> lat(kShares);
  threads.clear();
  for (int k = 0; k < kShares; ++k)
    threads.emplace_back([&, k] {
      httplib::Client c("127.0.0.1", ports[k % servers]);
      // Seeding by share makes each configuration and repetition ask for the same sequence of
      // GUIDs.
      std::mt19937 rng(static_cast<unsigned>(k));
      for (int n = 0; n < kFinds; ++n) {
        server_test::Search q(all[k], true, 1);
        // The share number matches the tag its file was generated with: share 2 asks for GUIDs
        // such as "o2d57_31".
        q.key("CONTENTID", "o" + std::to_string(k) + "d" + std::to_string(rng() % 100) + "_" + std::to_string(rng() % 97));
        const std::string xml = q.xml();
        auto t0 = Clock::now();
        auto res = c.Post("/RKWebService.svc/doWebSearch", xml, "application/xml");
        lat[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!res || res->status != 200) ++failed;
      }
    });
  for (auto& t : threads) t.join();
  // The count was still zero when the finds began, since a failed delivery ends the run above; it
  // now counts finds alone.
  if (failed) fail(std::to_string(failed.load()) + " finds failed");
  std::vector<double> all_lat;
  for (auto& l : lat) all_lat.insert(all_lat.end(), l.begin(), l.end());
  std::sort(all_lat.begin(), all_lat.end());
  // With 6 x 300 = 1800 sorted samples, p50 is the one at index 900 and p99 the one at index 1782.
  f.p50_us = all_lat[all_lat.size() / 2];
  f.p99_us = all_lat[all_lat.size() * 99 / 100];
  for (auto& d : daemons) d->stop(SIGTERM);
  return f;
}

void processes(size_t want_lines, int reps) {
  const auto all = shares();
  std::vector<std::string> files;
  size_t lines = 0;
  for (int k = 0; k < kShares; ++k) {
    size_t n = 0;
    // Generated once and reused by every configuration, so they ingest identical bytes. The last
    // argument keeps the GUIDs of different shares apart.
    files.push_back(bench_collect::collect_file(want_lines / kShares, iiface_server::Store::root_guid(all[k].subclient_id),
                                                &n, std::to_string(k)));
    lines += n;
  }
  const char* names[] = {"SQLite store, 1 process", "PostgreSQL, 1 process", "PostgreSQL, 2 processes",
                         "PostgreSQL, 3 processes"};
  std::vector<std::vector<RunFigures>> runs(4);
  for (int rep = 0; rep < reps; ++rep) {
    runs[0].push_back(run_processes(1, "", files, lines));
    // For PostgreSQL the index into runs is the number of processes, which the final ratio relies
    // on. Each run gets an empty database, as otherwise it would ingest items that are already
    // there.
    for (int p = 1; p <= 3; ++p) runs[p].push_back(run_processes(p, new_database(), files, lines));
  }
  std::printf("%zu lines as %d shares' collect files at once, then %d x 300 finds by object GUID (medians of %d):\n",
              lines, kShares, kShares, reps);
  std::vector<double> rate(4);
  for (int k = 0; k < 4; ++k) {
    // Each median is taken on its own, so the three figures in a printed row may come from
    // different repetitions.
    std::vector<double> r, p50, p99;
    for (const RunFigures& f : runs[k]) {
      r.push_back(f.lines_per_s);
      p50.push_back(f.p50_us);
      p99.push_back(f.p99_us);
    }
    rate[k] = bench_goal::median(r);
    std::printf("  %-26s ingest %9.0f lines/s   find p50 %7.0f us  p99 %7.0f us\n", names[k], rate[k],
                bench_goal::median(p50), bench_goal::median(p99));
  }
  bench_goal::print("server ingest on PostgreSQL, 3 processes vs 1 (6 shares at once)",
                    bench_goal::figure(rate[3], "lines/s"), bench_goal::figure(rate[1], "lines/s") + " 1 process",
                    rate[3] / rate[1], true, 1.0);
}

// --- Find latency in a large store ---------------------------------------------------------------

void large_store_finds(size_t items) {
  iiface_test::ShareConfig share;
  const std::string root = iiface_server::Store::root_guid(share.subclient_id);
  iiface_test::TempDir dir;
  const std::string locations[] = {dir.path() + "/index.db", new_database()};
  for (const std::string& location : locations) {
    std::string err;
    std::unique_ptr<iiface_server::Store> store = iiface_server::Store::Open(location, false, &err);
    if (!store) fail(err);
    store->ensure_root(share.subclient_id, "/5");
    const auto start = Clock::now();
    constexpr size_t kChunk = 100000;
    // Loads in pieces, so neither the text in memory nor one apply_collect call grows with items.
    // done advances by the lines actually generated, and the chunk number in the tag keeps GUIDs
    // distinct between pieces.
    for (size_t done = 0, chunk = 0; done < items; ++chunk) {
      size_t n = 0;
      err = store->apply_collect(share.subclient_id,
                                 bench_collect::collect_file(std::min(kChunk, items - done), root, &n, "c" + std::to_string(chunk)));
      if (!err.empty()) fail(err);
      done += n;
    }
    const double load_s = seconds_since(start);
    std::vector<double> lat;
    // The fixed seed restarts for each store, so both engines answer the same 2000 finds.
    std::mt19937 rng(7);
    for (int k = 0; k < 2000; ++k) {
      iiface_server::StoreQuery q;
      q.subclient = share.subclient_id;
      q.rows = 1;
      // The chunk count is rounded up: for 250000 items, 2 full chunks and a partial one give 3,
      // so the GUIDs start with "oc0" to "oc2".
      q.content_id = "oc" + std::to_string(rng() % (items / kChunk + (items % kChunk ? 1 : 0))) + "d" +
                     std::to_string(rng() % (std::min(kChunk, items) / 100)) + "_" + std::to_string(rng() % 97);
      std::vector<StoredItem> out;
      auto t0 = Clock::now();
      err = store->search(q, &out);
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!err.empty()) fail(err);
    }
    std::sort(lat.begin(), lat.end());
    std::printf("find by object GUID among %zu items, %s: p50 %.0f us, p99 %.0f us (stored in %.0f s)\n", items,
                iiface_server::Store::is_pg_url(location) ? "PostgreSQL store" : "SQLite store",
                lat[lat.size() / 2], lat[lat.size() * 99 / 100], load_s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t lines = 100000, find_items = 0;
  int reps = 3;
  // Arguments are read as pairs of name and value. An unknown name is skipped along with its
  // value, and a last name without a value is ignored.
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string a = argv[k];
    if (a == "--lines") lines = std::stoul(argv[k + 1]);
    else if (a == "--reps") reps = std::stoi(argv[k + 1]);
    else if (a == "--find-items") find_items = std::stoul(argv[k + 1]);
  }
  in_process_ingest(lines, reps);
  processes(lines, reps);
  if (find_items) large_store_finds(find_items);
  return 0;
}
