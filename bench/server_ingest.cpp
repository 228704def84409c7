// Ingest speed of the reference server: a collect file of 100 000 entry lines (directories of 100
// files each, plus an update and a delete per directory) applied straight to the store, beside its
// peer in the same run, interleaved, medians of 5: SQLite inserting the same rows (read back from
// the store) into a plain table of the same columns, 1000 rows per transaction, with the store's
// pragmas (goal: the store at least 0.5 of it); beside both, the floor that the store's indexes set:
// the same rows into the same table with the store's indexes, in one transaction as the store takes
// the file, and with its two GUID indexes alone. Then the same file again (idempotent) and once
// delivered as a transaction over HTTP through the host's collect handler.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "collect_file.h"
#include "collect_handler.h"
#include "goal_line.h"
#include "ref_server.h"
#include "server.h"

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* what, size_t lines, Clock::duration took) {
  double s = std::chrono::duration<double>(took).count();
  std::printf("%-44s %8zu lines %8.3f s %10.0f lines/s\n", what, lines, s, lines / s);
}

// The store's indexes (as the store creates them), for the floor: the first two alone (a find by
// version or by object GUID) are the floor of any store that answers finds from an index.
constexpr char kGuidIndexes[] =
    "CREATE UNIQUE INDEX items_version ON items(subclient, version_guid);"
    "CREATE INDEX items_object ON items(subclient, object_guid, is_extent, vtime);";
constexpr char kOtherIndexes[] =
    "CREATE INDEX items_parent ON items(subclient, parent_guid);"
    "CREATE INDEX items_path_nc ON items(subclient, full_path COLLATE NOCASE);"
    "CREATE INDEX items_dir_nc ON items(subclient, dir_path COLLATE NOCASE);"
    "CREATE INDEX items_unarchived ON items(subclient, afile_id) WHERE is_extent=1;";

// The peer: rows inserted into a plain table (no index, no constraint), 1000 per transaction. With
// indexes, a floor: the table has them and takes every row in one transaction, as the store does.
double plain_table_seconds(const std::string& db_path, const std::vector<iiface_server::StoredItem>& rows,
                           const std::string& indexes = "") {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) abort();
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-16384;"
               "CREATE TABLE items(id INTEGER PRIMARY KEY, subclient INTEGER, version_guid TEXT,"
               " object_guid TEXT, parent_guid TEXT, leaf_name TEXT, full_path TEXT, dir_path TEXT,"
               " vtime INTEGER, vtime_sec INTEGER, data_type INTEGER, cistate INTEGER, mode INTEGER,"
               " size INTEGER, uid INTEGER, gid INTEGER, atime INTEGER, ctime INTEGER, mtime INTEGER,"
               " dtime INTEGER, extent_present INTEGER, extent_size INTEGER, is_extent INTEGER,"
               " extent_number INTEGER, afile_id INTEGER, link_target TEXT, xattr TEXT, custom TEXT)",
               nullptr, nullptr, nullptr);
  if (!indexes.empty() && sqlite3_exec(db, indexes.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) abort();
  const size_t per_transaction = indexes.empty() ? 1000 : rows.size();
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO items(subclient, object_guid, version_guid, parent_guid, leaf_name,"
                     " full_path, dir_path, vtime, vtime_sec, data_type, cistate, mode, size, uid, gid,"
                     " atime, ctime, mtime, dtime, extent_present, extent_size, is_extent, extent_number,"
                     " afile_id, link_target, xattr, custom)"
                     " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &ins, nullptr);
  auto text = [&](int n, const std::string& v) {
    sqlite3_bind_text(ins, n, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  const auto start = Clock::now();
  for (size_t k = 0; k < rows.size(); ++k) {
    if (k % per_transaction == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    const auto& r = rows[k];
    sqlite3_bind_int64(ins, 1, static_cast<int64_t>(r.subclient));
    text(2, r.object_guid);
    text(3, r.version_guid);
    text(4, r.parent_guid);
    text(5, r.leaf_name);
    text(6, r.full_path);
    std::string dir = r.full_path.substr(0, r.full_path.rfind('/'));
    text(7, dir);
    int n = 8;
    for (int64_t v : {r.vtime, r.vtime_sec, r.data_type, r.cistate, r.mode, r.size, r.uid, r.gid, r.atime, r.ctime,
                      r.mtime, r.dtime, r.extent_present, r.extent_size, r.is_extent, r.extent_number, r.afile_id})
      sqlite3_bind_int64(ins, n++, v);
    text(25, r.link_target);
    text(26, r.xattr);
    std::string custom;
    for (const auto& kv : r.custom_props) custom += kv.first + ":" + kv.second;
    text(27, custom);
    if (sqlite3_step(ins) != SQLITE_DONE) abort();
    sqlite3_reset(ins);
    if (k % per_transaction == per_transaction - 1 || k + 1 == rows.size())
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t kLines = argc > 1 ? std::stoul(argv[1]) : 100000;
  iiface_test::ShareConfig share;
  std::string root = iiface_server::Store::root_guid(share.subclient_id);
  size_t lines = 0;
  std::string file = bench_collect::collect_file(kLines, root, &lines);
  std::printf("collect file: %zu lines, %zu bytes\n", lines, file.size());

  std::vector<double> store_rates, peer_rates, floor_rates, guid_floor_rates;
  for (int rep = 0; rep < 5; ++rep) {
    std::vector<iiface_server::StoredItem> rows;
    {
      iiface_test::RefServer ref({share});
      auto start = Clock::now();
      std::string err = ref.server().store().apply_collect(share.subclient_id, file);
      store_rates.push_back(lines / std::chrono::duration<double>(Clock::now() - start).count());
      if (!err.empty()) std::printf("  failed: %s\n", err.c_str());
      rows = ref.server().store().items(share.subclient_id);
    }
    iiface_test::TempDir dir;
    peer_rates.push_back(rows.size() / plain_table_seconds(dir.path() + "/plain.db", rows));
    const std::string all_indexes = std::string(kGuidIndexes) + kOtherIndexes;
    floor_rates.push_back(rows.size() / plain_table_seconds(dir.path() + "/indexed.db", rows, all_indexes));
    guid_floor_rates.push_back(rows.size() / plain_table_seconds(dir.path() + "/guids.db", rows, kGuidIndexes));
  }
  const double store_rate = bench_goal::median(store_rates), peer_rate = bench_goal::median(peer_rates);
  const double floor_rate = bench_goal::median(floor_rates), guid_floor_rate = bench_goal::median(guid_floor_rates);
  std::printf("store %.0f lines/s, SQLite plain table 1000 per transaction %.0f rows/s, the same table with the "
              "store's indexes in one transaction %.0f rows/s (%.2f of plain), with its two GUID indexes alone "
              "%.0f rows/s (%.2f of plain; medians of 5, interleaved)\n",
              store_rate, peer_rate, floor_rate, floor_rate / peer_rate, guid_floor_rate, guid_floor_rate / peer_rate);
  bench_goal::print("server ingest of a collect file (100 k lines)", bench_goal::figure(store_rate, "lines/s"),
                    bench_goal::figure(peer_rate, "rows/s") + " SQLite plain table", store_rate / peer_rate, true, 0.5);
  {
    iiface_test::RefServer ref({share});
    auto start = Clock::now();
    std::string err = ref.server().store().apply_collect(share.subclient_id, file);
    report("store, one SQLite transaction", lines, Clock::now() - start);
    if (!err.empty()) std::printf("  failed: %s\n", err.c_str());
    start = Clock::now();
    err = ref.server().store().apply_collect(share.subclient_id, file);
    report("store, same file again (idempotent)", lines, Clock::now() - start);
  }
  {
    // As a share's flushes deliver it: a transaction per 1000 lines.
    iiface_test::RefServer ref({share});
    std::string err;
    auto start = Clock::now();
    for (size_t at = 0; at < file.size() && err.empty();) {
      size_t end = at;
      for (int k = 0; k < 1000 && end < file.size(); ++k) end = std::min(file.size(), file.find('\n', end) + 1);
      err = ref.server().store().apply_collect(share.subclient_id, file.substr(at, end - at));
      at = end;
    }
    report("store, a transaction per 1000 lines", lines, Clock::now() - start);
    if (!err.empty()) std::printf("  failed: %s\n", err.c_str());
  }
  {
    iiface_test::RefServer ref({share});
    iiface_test::TempDir dir;
    std::string path = dir.path() + "/wexa_index_12_34_0.rkf";
    std::ofstream(path, std::ios::binary) << file;
    CTesselCollectHandler handler(0, share.subclient_id, "m", ref.base_url(), "", nullptr, share.client_id, "fs",
                                  dir.path());
    App::ProcessingStatus status = App::ProcessingStatus_UNKNOWN;
    auto start = Clock::now();
    CZoError err = handler.SubmitNewTransaction(status, EScanJobType_NFS_INDEX, {path}, false);
    if (!err.IsError()) err = handler.WaitForTransaction(status, true, nullptr, nullptr, 500, EScanJobType_NFS_INDEX);
    report("transaction over HTTP (submit + wait)", lines, Clock::now() - start);
    if (err.IsError() || status != App::ProcessingStatus_COMPLETED)
      std::printf("  failed: status %d %s\n", static_cast<int>(status), err.AsString().c_str());
  }
  return 0;
}
