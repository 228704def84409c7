// Finds answered from the change caches, with 1 000 and 10 000 changes pending.
//
// find_by_guid and find_by_path of a pending add (the index server is not asked), beside the peer:
// the same record looked up in a std::unordered_map by object GUID and copied out, the least any
// find by key must do. A find by path scans every pending record of both generations, so its cost
// grows with the pending count; a find by GUID touches one bucket.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "iface_peer.h"
#include "log_writer.h"
#include "ref_server.h"

namespace {

// A GUID in the usual 8-4-4-4-12 hexadecimal form, different for every (i, salt).
std::string guid(int i, unsigned salt) {
  std::mt19937_64 rng(static_cast<uint64_t>(i) * 1000003u + salt);
  char buf[40];
  uint64_t a = rng(), b = rng();
  snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
           static_cast<unsigned>(a >> 16) & 0xffff, static_cast<unsigned>(a) & 0xffff,
           static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

index_iface_props file_change(int i) {
  index_iface_props p;
  std::string id = std::to_string(i);
  p.path = "/projects/dir" + std::to_string(i % 50) + "/file-" + id + ".dat";
  p.object_guid = guid(i, 1);
  p.version_guid = guid(i, 2);
  p.parent_guid = guid(i % 50, 3);
  p.mode_valid = true;
  p.mode = 0100644;
  p.size = 4096 + i;
  p.mtime = 1700000000 + i;
  p.vtime = 1700000000123456789LL + i;
  return p;
}

struct world {
  iiface_test::TempDir dir;
  index_iface::args args;
  std::unique_ptr<index_iface> iface;
  std::vector<index_iface_props> pending;
  std::unordered_map<std::string, index_iface_props> peer_map;
};
std::unique_ptr<world> g_world;

// An object with n pending adds (flush_after_count above n: nobody is throttled).
void set_up(const benchmark::State& state) {
  g_ptrLogWriter = std::make_shared<CFileLogWriter>("", -1);
  int n = static_cast<int>(state.range(0));
  g_world = std::make_unique<world>();
  g_world->args = index_iface_peer::make_args(g_world->dir.path().c_str(), "share", nullptr, 12, 16384);
  g_world->iface = std::make_unique<index_iface>(g_world->args);
  index_iface_peer peer(*g_world->iface);
  if (peer.set_up_local(g_world->dir.path() + "/collect_file_0000000001") != 0) std::abort();
  for (int i = 0; i < n; ++i) {
    g_world->pending.push_back(file_change(i));
    if (g_world->iface->add_item(g_world->pending.back()) != 0) std::abort();
    g_world->peer_map.emplace(g_world->pending.back().object_guid, g_world->pending.back());
  }
}

void tear_down(const benchmark::State&) { g_world.reset(); }

template <typename Find>
void run_finds(benchmark::State& state, Find find) {
  size_t n = g_world->pending.size();
  size_t i = 0;
  for (auto _ : state) {
    const index_iface_props& want = g_world->pending[(i++ * 7919) % n];
    index_iface_props got;
    if (find(want, got) != 0) {
      state.SkipWithError("not found in the caches");
      break;
    }
    benchmark::DoNotOptimize(got.size);
  }
  state.SetItemsProcessed(state.iterations());
}

void find_by_guid(benchmark::State& state) {
  run_finds(state, [](const index_iface_props& want, index_iface_props& got) {
    index_iface_browse_fields f;
    f.object_guid = want.object_guid.c_str();
    return g_world->iface->find_by_guid(f, got);
  });
}

void find_by_path(benchmark::State& state) {
  run_finds(state, [](const index_iface_props& want, index_iface_props& got) {
    index_iface_browse_fields f;
    f.path = want.path.c_str();
    return g_world->iface->find_by_path(f, got);
  });
}

void peer_map_lookup(benchmark::State& state) {
  run_finds(state, [](const index_iface_props& want, index_iface_props& got) {
    auto it = g_world->peer_map.find(want.object_guid);
    if (it == g_world->peer_map.end()) return 2;
    got = it->second;
    return 0;
  });
}

BENCHMARK(find_by_guid)->Setup(set_up)->Teardown(tear_down)->Arg(1000)->Arg(10000);
BENCHMARK(find_by_path)->Setup(set_up)->Teardown(tear_down)->Arg(1000)->Arg(10000);
BENCHMARK(peer_map_lookup)->Setup(set_up)->Teardown(tear_down)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
