// Ingest speed of the reference server: a collect file of 100 000 entry lines (directories of 100
// files each, plus an update and a delete per directory) applied straight to the store and, in the
// same run, delivered as a transaction over HTTP through the host's collect handler.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "collect_handler.h"
#include "ref_server.h"
#include "server.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string line(const std::string& op, const std::string& tags) { return "*??|<" + op + ">" + tags + "|\n"; }

// n lines: per directory one ADD of the directory, 97 ADDs of files, one UPD and one DEL.
std::string collect_file(size_t n, const std::string& root, size_t* lines) {
  std::string out;
  *lines = 0;
  // Each step below checks *lines against n again, so the count ends at exactly n even inside a
  // directory. With n = 250, d0 and d1 are full and d2 gets its own line and 49 files.
  for (size_t d = 0; *lines < n; ++d) {
    std::string dir = "d" + std::to_string(d);
    // Directory d and its files share one time, a second later than the directory before: d3 has
    // 1700000003 in VTMS and the same instant in nanoseconds in VTIM.
    long long t = 1700000000 + static_cast<long long>(d);
    std::string times = "|<VTIM>" + std::to_string(t * 1000000000LL) + "|<VTMS>" + std::to_string(t);
    // The directory line comes before its files, whose EPG repeats the "o" + dir given here as
    // BAP.
    out += line("ADD", "|<SHOW>" + times + "|<ADDV>1|<VGID>v" + dir + "|<BAP>o" + dir + "|<EPG>" + root +
                           "|<OTYP>4|<MODE>16877|<UID>0|<GID>0|<DTIM>0|<LFN>" + dir);
    ++*lines;
    for (int f = 0; f < 97 && *lines < n; ++f, ++*lines) {
      std::string id = dir + "_" + std::to_string(f);
      out += line("ADD", "|<SHOW>" + times + "|<ADDV>1|<VGID>v" + id + "|<BAP>o" + id + "|<EPG>o" + dir +
                             "|<OTYP>1|<FS>4096|<MODE>33188|<UID>1000|<GID>1000|<ATIME>1700000000|<CTIME>"
                             "1700000000|<MTIME>1700000000|<DTIM>0|<CPRP>custom_k:v|<LFN>file" + std::to_string(f));
    }
    // The comma joins the append and the count into one statement under the if. This point is
    // reached with room left only after all 97 files were written, so items _0 and _1 named by
    // these two lines exist.
    if (*lines < n) out += line("UPD", "|<ADDV>1|<VGID>v" + dir + "_0|<BAP>o" + dir + "_0|<FS>8192"), ++*lines;
    if (*lines < n) out += line("DEL", "|<ADDV>1|<VGID>v" + dir + "_1|<BAP>o" + dir + "_1|<DTIM>1700000500"), ++*lines;
  }
  return out;
}

void report(const char* what, size_t lines, Clock::duration took) {
  double s = std::chrono::duration<double>(took).count();
  std::printf("%-44s %8zu lines %8.3f s %10.0f lines/s\n", what, lines, s, lines / s);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t kLines = argc > 1 ? std::stoul(argv[1]) : 100000;
  iiface_test::ShareConfig share;
  // The root depends only on the subclient id, so the one generated text fits both servers below.
  std::string root = iiface_server::Store::root_guid(share.subclient_id);
  size_t lines = 0;
  std::string file = collect_file(kLines, root, &lines);
  std::printf("collect file: %zu lines, %zu bytes\n", lines, file.size());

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
    iiface_test::RefServer ref({share});
    iiface_test::TempDir dir;
    std::string path = dir.path() + "/wexa_index_12_34_0.rkf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the handler is given its path.
    std::ofstream(path, std::ios::binary) << file;
    CTesselCollectHandler handler(0, share.subclient_id, "m", ref.base_url(), "", nullptr, share.client_id, "fs",
                                  dir.path());
    App::ProcessingStatus status = App::ProcessingStatus_UNKNOWN;
    // Writing the file is left out of the measured time.
    auto start = Clock::now();
    CZoError err = handler.SubmitNewTransaction(status, EScanJobType_NFS_INDEX, {path}, false);
    if (!err.IsError()) err = handler.WaitForTransaction(status, true, nullptr, nullptr, 500, EScanJobType_NFS_INDEX);
    report("transaction over HTTP (submit + wait)", lines, Clock::now() - start);
    // A call without an error is not enough: the transaction must also have reached COMPLETED.
    if (err.IsError() || status != App::ProcessingStatus_COMPLETED)
      std::printf("  failed: status %d %s\n", static_cast<int>(status), err.AsString().c_str());
  }
  return 0;
}
