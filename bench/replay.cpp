// Journal replay at start beside its peers, measured in the same run, interleaved, medians of 5.
//
// replay: lines per second of the replay of one 1 000 000-line journal into the caches (one read
// of the file, the checks, parsing every line, one cache insertion per record), beside the peer:
// the same file read with one read(2) and split into lines and tags with memchr, doing nothing with
// the tokens (goal: at least 0.5 of it).
// scattered updates: the replay of journals of 100 000 and 1 000 000 lines whose updates name files
// added anywhere before rather than just before (goal: the rate at 1 M at least 0.8 of that at 100 k).
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry_line.h"
#include "goal_line.h"
#include "iface_peer.h"
#include "log_writer.h"
#include "ref_server.h"

namespace {

constexpr int kLines = 1000000;
constexpr int kScatteredLines = 100000;
constexpr int kScatteredBigLines = 1000000;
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
  journal scattered_big;  // kScatteredBigLines lines
};
world* g_world = nullptr;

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
  auto scattered = [](int i) { return static_cast<int>(4 * ((i * 2654435761ull) % static_cast<unsigned>(i / 4 + 1))); };
  write_journal(w.scattered, w.dir.path() + "/t", kScatteredLines, scattered);
  write_journal(w.scattered_big, w.dir.path() + "/u", kScatteredBigLines, scattered);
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
  // A replay runs at a process's start, whose heap is not yet in memory: what earlier repetitions
  // freed is given back first, so that no repetition reuses their pages (whether the allocator kept
  // them depended on its thresholds, which unrelated allocations move).
  malloc_trim(0);
  const auto start = std::chrono::steady_clock::now();
  if (peer.process_old_journal_files(j.collect_dir) != 0) abort();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (peer.cur_cache()->count != j.lines - j.lines / 4) abort();  // updates merge into their adds
  iface.reset();  // releasing the records is not part of the replay
  return j.lines / seconds;
}

// The peer: one read(2) of the file, split into lines and into tags at '|' with memchr.
double bare_rate(const journal& j) {
  malloc_trim(0);  // as for the replay
  const auto start = std::chrono::steady_clock::now();
  int fd = open(j.file.c_str(), O_RDONLY);
  struct stat st;
  fstat(fd, &st);
  std::unique_ptr<char[]> buf(new char[st.st_size]);
  if (read(fd, buf.get(), st.st_size) != st.st_size) abort();
  close(fd);
  long tokens = 0, lines = 0;
  const char* p = buf.get();
  const char* const end = p + st.st_size;
  while (p < end) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', end - p));
    if (!nl) nl = end;
    ++lines;
    for (const char* t = p; t < nl; ++tokens) {
      const char* bar = static_cast<const char*>(memchr(t, '|', nl - t));
      t = bar ? bar + 1 : nl;
    }
    p = nl + 1;
  }
  asm volatile("" : : "r"(tokens), "r"(lines));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return lines / seconds;
}

}  // namespace

int main() {
  g_ptrLogWriter.reset();  // no per-line tracing in the measurement
  world w;
  g_world = &w;
  write_journals(w);
  std::vector<double> replay, bare, small, big;
  for (int rep = 0; rep < 5; ++rep) {
    replay.push_back(replay_rate(w.recent));
    bare.push_back(bare_rate(w.recent));
    small.push_back(replay_rate(w.scattered));
    big.push_back(replay_rate(w.scattered_big));
  }
  using bench_goal::figure;
  using bench_goal::median;
  printf("replay %.0f lines/s, read + memchr tokenize %.0f lines/s; scattered updates 100 k %.0f lines/s, "
         "1 M %.0f lines/s (medians of 5, interleaved)\n",
         median(replay), median(bare), median(small), median(big));
  bench_goal::print("replay of 1 M lines", figure(median(replay), "lines/s"),
                    figure(median(bare), "lines/s") + " read + memchr tokenize", median(replay) / median(bare), true, 0.5);
  bench_goal::print("replay, scattered updates: 1 M vs 100 k lines", figure(median(big), "lines/s"),
                    figure(median(small), "lines/s") + " at 100 k", median(big) / median(small), true, 0.8);
  return 0;
}
