// add_item throughput beside its limit, measured in the same run.
//
// add_item: changes per second recorded into one interface object (validation, copy, cache
// insertion, entry line, one append to the journal) at 1 and 8 threads, with delivered generations
// retired off the timed path as the flush thread does.
// raw_write: the limit: the same entry lines appended with write(2) to the same kind of file in the
// same directory, one call per line, at 1 and 8 threads.
// add_item_beside_raw: the two at 1 thread in alternating chunks, for a ratio that a changing load on
// the machine does not tilt.
// The ratios add_item / raw_write are printed at the end (goal at 1 thread: at least 0.7).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "entry_line.h"
#include "file_change.h"
#include "goal_line.h"
#include "iface_peer.h"
#include "log_writer.h"
#include "ref_server.h"

namespace {

constexpr int kChangesPerRun = 200000;
// A generation is retired once it holds kGeneration changes (checked every 1024 changes of each thread,
// so at 8 threads it can hold up to kGeneration + 8 * 1024). flush_after_count stays above that, so
// no flush is due and nobody is throttled, and sizes the bucket arrays as a share with generations of
// this size has them: far larger arrays would make the untimed retirement sweep megabytes of empty
// buckets under cl_lock, cooling the caches and, at 8 threads, holding the timed callers up.
constexpr int kGeneration = 4096;
constexpr uint32_t kFlushAfterCount = 1u << 14;

std::vector<index_iface_props> changes_for(int thread, int n) {
  std::vector<index_iface_props> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(file_change(thread, i));
  return out;
}

struct world {
  iiface_test::TempDir dir;
  index_iface::args args;
  std::unique_ptr<index_iface> iface;
  std::unique_ptr<index_iface_peer> peer;
  int raw_fd = -1;
};
world* g_world = nullptr;
int g_run = 0;

std::string next_file(const char* prefix) { return g_world->dir.path() + "/" + prefix + std::to_string(++g_run); }

void make_world(uint32_t flush_after_count) {
  g_ptrLogWriter = std::make_shared<CFileLogWriter>("", -1);  // errors only, as in production
  g_world = new world;
  g_world->args = index_iface_peer::make_args(g_world->dir.path().c_str(), "share", nullptr, 12, flush_after_count);
  g_world->iface = std::make_unique<index_iface>(g_world->args);
  g_world->peer = std::make_unique<index_iface_peer>(*g_world->iface);
  if (g_world->peer->set_up_local(next_file("collect_file_")) != 0) std::abort();
  g_world->peer->sync_folder() = "/5";
  g_world->raw_fd = open(next_file("raw_").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (g_world->raw_fd < 0) std::abort();
}

void set_up(const benchmark::State&) { make_world(kFlushAfterCount); }

void tear_down(const benchmark::State&) {
  close(g_world->raw_fd);
  delete g_world;
  g_world = nullptr;
}

// Stands in for the flush thread, which retires delivered generations off the callers' path: once
// the current caches hold a generation's worth of changes, they become the old ones and the previous
// old ones are emptied. Keeps the caches at the size a running share has, so that their memory is
// reused as it is in service instead of every record touching fresh pages.
void retire_generation(int generation = kGeneration) {
  index_iface_peer& peer = *g_world->peer;
  peer.cl_lock()->rwlock();
  if (peer.cur_cache()->count >= generation) {
    peer.delete_cached_items(peer.old_cache());
    peer.delete_cached_items(peer.old_par_cache());
    peer.swap_held_generations();
  }
  peer.cl_lock()->unlock();
}

void add_item(benchmark::State& state) {
  std::vector<index_iface_props> changes = changes_for(state.thread_index(), static_cast<int>(state.max_iterations));
  size_t i = 0;
  for (auto _ : state) {
    if ((i & 1023) == 1023) {
      state.PauseTiming();
      retire_generation();
      state.ResumeTiming();
    }
    if (g_world->iface->add_item(changes[i++]) != 0) {
      state.SkipWithError("add_item failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One line appended to the raw file with one write(2), as the limit has it; false when short or failed.
bool append_raw(const std::string& line) {
  return write(g_world->raw_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

void raw_write(benchmark::State& state) {
  std::vector<std::string> lines;
  for (const index_iface_props& p : changes_for(state.thread_index(), static_cast<int>(state.max_iterations)))
    lines.push_back(build_entry_line(index_iface_props::IDX_OP_ADD, p, true, "/5"));
  size_t i = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++];
    if (!append_raw(line)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// add_item and the raw limit in alternating chunks of 1024 changes, each chunk timed on its own: a
// load that comes and goes on a shared machine then falls on both alike, which separate runs of half
// a second each cannot promise. Each chunk's records and lines are made just before it, untimed, as
// a caller hands over a record it has just filled (the runs above read theirs from a 200 000-record
// array, so every record comes from main memory). The argument is the generation size: 1024 is about
// a share at the default flush_after_count (1000), 4096 the size the runs above use; each share is
// set up with flush_after_count at twice it, so nobody is throttled. Counters: each side's rate and
// their ratio.
constexpr int kChunk = 1024;
void set_up_sized(const benchmark::State& state) { make_world(2 * static_cast<uint32_t>(state.range(0))); }
void add_item_beside_raw(benchmark::State& state) {
  const int generation = static_cast<int>(state.range(0));
  std::vector<index_iface_props> changes(kChunk);
  std::vector<std::string> lines(kChunk);
  using clock = std::chrono::steady_clock;
  clock::duration add_time{}, raw_time{};
  int done = 0;
  for (auto _ : state) {
    retire_generation(generation);
    for (int k = 0; k < kChunk; ++k) {
      changes[k] = file_change(0, done + k);
      lines[k] = build_entry_line(index_iface_props::IDX_OP_ADD, changes[k], true, "/5");
    }
    clock::time_point start = clock::now();
    for (const index_iface_props& change : changes)
      if (g_world->iface->add_item(change) != 0) {
        state.SkipWithError("add_item failed");
        break;
      }
    clock::time_point mid = clock::now();
    for (const std::string& line : lines)
      if (!append_raw(line)) {
        state.SkipWithError("write failed");
        break;
      }
    raw_time += clock::now() - mid;
    add_time += mid - start;
    done += kChunk;
  }
  double add_rate = done / std::chrono::duration<double>(add_time).count();
  double raw_rate = done / std::chrono::duration<double>(raw_time).count();
  state.counters["add_item/s"] = add_rate;
  state.counters["raw/s"] = raw_rate;
  state.counters["ratio"] = add_rate / raw_rate;
}

// The parts of one add, for where its time goes: the entry line alone, and the stored copy alone.
void entry_line_only(benchmark::State& state) {
  index_iface_props p = file_change(0, 1);
  std::string line;
  for (auto _ : state) {
    line.clear();
    append_entry_line(line, index_iface_props::IDX_OP_ADD, p, true, "/5");
    benchmark::DoNotOptimize(line.data());
  }
}
void record_copy_only(benchmark::State& state) {
  index_iface_props p = file_change(0, 1);
  for (auto _ : state) {
    auto* copy = new index_iface_props(p);
    benchmark::DoNotOptimize(copy);
    delete copy;
  }
}
BENCHMARK(entry_line_only);
BENCHMARK(record_copy_only);

// Each figure is the median of kRepetitions runs, and the runs of all four are interleaved in random
// order (main turns that on), so that a load which comes and goes on the machine falls on the limit
// and on add_item alike instead of on whichever ran at the wrong moment.
constexpr int kRepetitions = 5;
void per_thread_count(benchmark::internal::Benchmark* b, int threads) {
  b->Setup(set_up)->Teardown(tear_down)->Iterations(kChangesPerRun / threads)->Threads(threads)->UseRealTime();
  b->Repetitions(kRepetitions)->DisplayAggregatesOnly(true);
}
BENCHMARK(add_item)->Apply([](benchmark::internal::Benchmark* b) { per_thread_count(b, 1); });
BENCHMARK(raw_write)->Apply([](benchmark::internal::Benchmark* b) { per_thread_count(b, 1); });
BENCHMARK(add_item)->Apply([](benchmark::internal::Benchmark* b) { per_thread_count(b, 8); });
BENCHMARK(raw_write)->Apply([](benchmark::internal::Benchmark* b) { per_thread_count(b, 8); });
BENCHMARK(add_item_beside_raw)
    ->Arg(1024)
    ->Arg(4096)
    ->Setup(set_up_sized)
    ->Teardown(tear_down)
    ->Iterations(kChangesPerRun / kChunk)
    ->Repetitions(kRepetitions)
    ->DisplayAggregatesOnly(true);

// Keeps the median items per second of every repeated benchmark, by name, for the closing ratio.
class rate_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
      auto ratio = r.counters.find("ratio");
      if (ratio != r.counters.end()) paired_ratios[r.run_name.args] = ratio->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> paired_ratios;  // by generation size
};

double rate_of(const rate_reporter& r, const std::string& prefix, int threads) {
  for (const auto& kv : r.rates)
    if (kv.first.rfind(prefix, 0) == 0 && kv.first.find("threads:" + std::to_string(threads)) != std::string::npos)
      return kv.second;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Interleaved unless the command line says otherwise (a later flag wins).
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  benchmark::Initialize(&argc, args.data());
  rate_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int threads : {1, 8}) {
    double add = rate_of(reporter, "add_item", threads);
    double raw = rate_of(reporter, "raw_write", threads);
    if (add > 0 && raw > 0)
      printf("\nthreads %d: add_item %.0f/s, raw write(2) %.0f/s (medians), ratio %.2f%s\n", threads, add, raw,
             add / raw, threads == 1 ? " (goal >= 0.70)" : "");
  }
  for (const auto& kv : reporter.paired_ratios)
    printf("\nthreads 1, alternating chunks, generation %s: ratio %.2f (median; goal >= 0.70)\n", kv.first.c_str(),
           kv.second);
  const double add = rate_of(reporter, "add_item", 1), raw = rate_of(reporter, "raw_write", 1);
  if (add > 0 && raw > 0)
    bench_goal::print("add_item, 1 thread", bench_goal::figure(add, "adds/s"),
                      bench_goal::figure(raw, "lines/s") + " raw write(2) of the same lines", add / raw, true, 0.7);
  benchmark::Shutdown();
  return 0;
}
