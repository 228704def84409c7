// Journal replay at start beside its limit, measured in the same run.
//
// replay: lines per second of the replay of one 1 000 000-line journal into the caches (one read
// of the file, the checks, parsing every line, one cache insertion per record).
// bare_read_tokenize: the limit: the same file read with one read(2) and split into lines and tags
// with strtok_r, doing nothing with the tokens.
// The ratio replay / bare_read_tokenize is printed at the end (goal: at least 0.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry_line.h"
#include "iface_peer.h"
#include "log_writer.h"
#include "ref_server.h"

namespace {

constexpr int kLines = 1000000;
constexpr char kSyncFolder[] = "/5";

index_iface_props file_change(int i) {
  index_iface_props p;
  std::string id = std::to_string(i);
  p.path = "/projects/dir" + std::to_string(i % 100) + "/file-" + id + ".dat";
  p.object_guid = "0b8e2a9c-object-" + id;
  p.version_guid = "5f1d7c3e-version-" + id;
  p.parent_guid = "7a3c9e1f-dir-" + std::to_string(i % 100);
  p.mode_valid = p.uid_valid = p.gid_valid = true;
  p.mode = 0100644;
  p.uid = p.gid = 1000;
  p.size = 4096 + i;
  p.atime = p.ctime = p.mtime = 1700000000 + i;
  p.dtime = 0;
  p.vtime = 1700000000123456789LL + i;
  p.vtime_sec = 1700000000;
  return p;
}

struct world {
  iiface_test::TempDir dir;
  std::string collect_dir;
  std::string journal;
};
world* g_world = nullptr;
double g_replay_rate = 0;
double g_bare_rate = 0;

void write_journal(world& w) {
  w.collect_dir = w.dir.path() + "/s";
  mkdir(w.collect_dir.c_str(), 0755);
  w.journal = w.collect_dir + "/collect_file_0000000001";
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    // Every fourth line updates the file added just before it, as a file server's writes do.
    const bool update = i % 4 == 3;
    index_iface_props p = file_change(update ? i - 1 : i);
    if (update) p.size += 1;
    text += build_entry_line(update ? index_iface_props::IDX_OP_UPD : index_iface_props::IDX_OP_ADD, p, true,
                             kSyncFolder);
  }
  int fd = open(w.journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
  close(fd);
}

void BM_replay(benchmark::State& state) {
  for (auto _ : state) {
    std::string root = g_world->dir.path();
    index_iface::args a;
    a.subclient_id = 12;
    a.flush_after_count = kLines;
    a.index_root_dir = root.c_str();
    a.share_name = "s";
    auto iface = std::make_unique<index_iface>(a);
    index_iface_peer peer(*iface);
    if (peer.set_up_caches() != 0) abort();
    peer.sync_folder() = kSyncFolder;
    const auto start = std::chrono::steady_clock::now();
    if (peer.process_old_journal_files(g_world->collect_dir) != 0) abort();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    g_replay_rate = kLines / seconds;
    if (peer.cur_cache()->count != kLines - kLines / 4) abort();  // updates merge into their adds
    iface.reset();  // releasing the records is not part of the replay
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_bare_read_tokenize(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int fd = open(g_world->journal.c_str(), O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    std::unique_ptr<char[]> buf(new char[st.st_size + 1]);
    if (read(fd, buf.get(), st.st_size) != st.st_size) abort();
    close(fd);
    buf[st.st_size] = '\0';
    long tokens = 0;
    char* lines_save = nullptr;
    for (char* line = strtok_r(buf.get(), "\n", &lines_save); line; line = strtok_r(nullptr, "\n", &lines_save)) {
      char* save = nullptr;
      for (char* t = strtok_r(line, "|<>", &save); t; t = strtok_r(nullptr, "|<>", &save)) ++tokens;
    }
    benchmark::DoNotOptimize(tokens);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    g_bare_rate = kLines / seconds;
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BM_replay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_bare_read_tokenize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  g_ptrLogWriter.reset();  // no per-line tracing in the measurement
  world w;
  g_world = &w;
  write_journal(w);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("replay: %.0f lines/s, bare read and tokenize: %.0f lines/s, ratio %.2f (goal >= 0.50)\n", g_replay_rate,
         g_bare_rate, g_bare_rate > 0 ? g_replay_rate / g_bare_rate : 0.0);
  benchmark::Shutdown();
  return 0;
}
