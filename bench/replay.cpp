// Journal replay at start beside its limit, measured in the same run.
//
// replay: lines per second of the replay of one 1 000 000-line journal into the caches (one read
// of the file, the checks, parsing every line, one cache insertion per record).
// bare_read_tokenize: the limit: the same file read with one read(2) and split into lines and tags
// with strtok_r, doing nothing with the tokens.
// The ratio replay / bare_read_tokenize is printed at the end (goal: at least 0.5).
// replay_scattered_updates: the same replay of a 100 000-line journal whose updates name files added
// anywhere before rather than just before, so that each is looked up deep in its hash bucket.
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
constexpr int kScatteredLines = 100000;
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

// One journal to replay in a collect directory of its own.
struct journal {
  std::string collect_dir;
  std::string file;
  int lines = 0;
};

struct world {
  iiface_test::TempDir dir;
  journal recent;     // kLines lines
  journal scattered;  // kScatteredLines lines
};
world* g_world = nullptr;
double g_replay_rate = 0;
double g_scattered_rate = 0;
double g_bare_rate = 0;

// Every fourth line updates a file added earlier: updated(i) names the file of line i.
void write_journal(journal& j, const std::string& collect_dir, int lines, int (*updated)(int i)) {
  j.collect_dir = collect_dir;
  j.file = collect_dir + "/collect_file_0000000001";
  j.lines = lines;
  mkdir(collect_dir.c_str(), 0755);
  std::string text;
  for (int i = 0; i < lines; ++i) {
    const bool update = i % 4 == 3;
    index_iface_props p = file_change(update ? updated(i) : i);
    if (update) p.size += 1;
    text += build_entry_line(update ? index_iface_props::IDX_OP_UPD : index_iface_props::IDX_OP_ADD, p, true,
                             kSyncFolder);
  }
  int fd = open(j.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
  close(fd);
}

void write_journals(world& w) {
  // The file added just before, as a file server's writes do.
  write_journal(w.recent, w.dir.path() + "/s", kLines, [](int i) { return i - 1; });
  // A file added anywhere before (the first line of an earlier group of four is always an add): the
  // update is looked up deep in its bucket.
  write_journal(w.scattered, w.dir.path() + "/t", kScatteredLines,
                [](int i) { return static_cast<int>(4 * ((i * 2654435761ull) % static_cast<unsigned>(i / 4 + 1))); });
}

// Lines per second of one replay of j into fresh caches.
double replay_rate(const journal& j) {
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
  if (peer.process_old_journal_files(j.collect_dir) != 0) abort();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (peer.cur_cache()->count != j.lines - j.lines / 4) abort();  // updates merge into their adds
  iface.reset();  // releasing the records is not part of the replay
  return j.lines / seconds;
}

void BM_replay(benchmark::State& state) {
  for (auto _ : state) {
    g_replay_rate = replay_rate(g_world->recent);
    state.SetIterationTime(g_world->recent.lines / g_replay_rate);
  }
  state.SetItemsProcessed(state.iterations() * g_world->recent.lines);
}

void BM_replay_scattered_updates(benchmark::State& state) {
  for (auto _ : state) {
    g_scattered_rate = replay_rate(g_world->scattered);
    state.SetIterationTime(g_world->scattered.lines / g_scattered_rate);
  }
  state.SetItemsProcessed(state.iterations() * g_world->scattered.lines);
}

void BM_bare_read_tokenize(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int fd = open(g_world->recent.file.c_str(), O_RDONLY);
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
BENCHMARK(BM_replay_scattered_updates)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_bare_read_tokenize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  g_ptrLogWriter.reset();  // no per-line tracing in the measurement
  world w;
  g_world = &w;
  write_journals(w);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("replay: %.0f lines/s, bare read and tokenize: %.0f lines/s, ratio %.2f (goal >= 0.50); "
         "replay with scattered updates: %.0f lines/s\n",
         g_replay_rate, g_bare_rate, g_bare_rate > 0 ? g_replay_rate / g_bare_rate : 0.0, g_scattered_rate);
  benchmark::Shutdown();
  return 0;
}
